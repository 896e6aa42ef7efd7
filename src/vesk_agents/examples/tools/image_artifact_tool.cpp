// An example tool that draws a one-colour PNG image with one line of centred
// white text and returns it as a file artifact beside a sentence for the
// agent. Pillow is imported when the tool runs, so the module loads and the
// tool registers without it.
#include "example_tools.hpp"

namespace {

using rt::Args;
using rt::Param;
namespace ex = vesk_agents::examples::tools;

constexpr const char* kNoPillow = "PIL (Pillow) library is not installed. Cannot generate images.";

// Works in a fixed order: import Pillow, make the canvas, measure the text, draw it, encode. A
// missing Pillow is answered with an error response, but other failures, such as a colour name
// Pillow does not know, leave the method as Python errors.
py::object image_run(Args& a) {
    py::object width = a[1], height = a[2], color = a[3], text = a[4], image_name = a[5];
    py::object Image, ImageDraw, ImageFont;
    bool missing = false;
    try {
        Image = rt::import_from("PIL", "Image");
        ImageDraw = rt::import_from("PIL", "ImageDraw");
        ImageFont = rt::import_from("PIL", "ImageFont");
    } catch (py::error_already_set& e) {
        // ImportError includes its subclass ModuleNotFoundError. Any other error raised while
        // Pillow loads is not treated as a missing library.
        if (!e.matches(PyExc_ImportError)) throw;
        missing = true;
    }
    if (missing) return a.global("create_error_response")(py::str(kNoPillow));

    py::object image = Image.attr("new")("RGB", py::make_tuple(width, height), py::arg("color") = color);
    py::object draw = ImageDraw.attr("Draw")(image);
    // None marks the absence of a font and selects the estimated text size below, so a font that
    // fails to load does not stop the drawing.
    py::object font = py::none();
    try {
        font = ImageFont.attr("load_default")();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        font = py::none();
    }

    // Centre the text by its measured box; without a font, 6 pixels a
    // character and 11 pixels high.
    py::object text_width, text_height;
    if (rt::truthy(font)) {
        // The box is left, top, right, bottom for text placed at the origin; the differences give
        // its width and height.
        py::object box = draw.attr("textbbox")(py::make_tuple(0, 0), text, py::arg("font") = font);
        text_width = box[py::int_(2)] - box[py::int_(0)];
        text_height = box[py::int_(3)] - box[py::int_(1)];
    } else {
        // "Sample Image" has 12 characters and counts as 72 wide. On a 400 x 300 canvas that puts
        // the text at x = 164 and y = 144.
        text_width = py::int_(6 * py::len(text));
        text_height = py::int_(11);
    }
    py::int_ two(2);
    // Text wider than the image gives a negative x and runs over both edges: 120 pixels of text on
    // a width of 100 start at -10.
    py::object x = ex::floor_div(width - text_width, two);
    py::object y = ex::floor_div(height - text_height, two);
    draw.attr("text")(py::make_tuple(x, y), text, py::arg("fill") = "white", py::arg("font") = font);

    py::object png = ex::png_bytes(image);
    // Reads like "400x300 blue" and is used in both the result sentence and the description.
    py::str size = py::str("{}x{} {}").format(width, height, color);
    return a.global("create_artifact_response")(
        py::arg("result") = py::str("I have generated a {} image with the text '{}'.").format(size, text),
        py::arg("artifact_data") = png, py::arg("artifact_name") = py::str("{}.png").format(image_name),
        py::arg("artifact_description") = py::str("Generated {} image with text: {}").format(size, text),
        py::arg("mime_type") = a.global("MimeType").attr("IMAGE_PNG"));
}

// The asynchronous run draws on the loop's thread, as the synchronous one.
rt::Coro image_arun(Args a) {
    // Passes the five values in the order of the parameter list in body; a parameter added there
    // has to be added here too.
    co_return rt::call_method(a[0], rt::name("_run"), a[1], a[2], a[3], a[4], a[5]);
}

// The imports come first because tool_class takes BaseTool and BaseModel from the module, and
// image_run looks up MimeType and the two response helpers by name when it runs.
void body(rt::Scope& m) {
    m.set("io", rt::import("io"));
    m.from_import("typing", {"Any", "Dict"});
    m.from_import("langchain_core.tools", {"BaseTool"});
    m.from_import("pydantic", {"BaseModel", "Field"});
    m.from_import("vesk_agents.a2a.types", {"MimeType"});
    m.from_import("vesk_agents.utils.artifact_helpers", {"create_artifact_response", "create_error_response"});

    py::handle int_t = rt::type(PyLong_Type);
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object Field = m.get("Field");
    // Constraints stores bare handles, which own no reference. The two bounds are therefore named
    // objects that must live until both size fields are built.
    py::int_ low(100), high(1000);
    // Both ends are allowed, so each side of the image may be from 100 to 1000 pixels.
    ex::Constraints size_bounds = {{"ge", low}, {"le", high}};

    rt::ClassBuilder input =
        m.cls("ImageArtifactInput", py::make_tuple(m.get("BaseModel")), py::dict(), "Input schema for image artifact tool.");
    input.field("width", int_t, ex::described(Field, py::int_(400), "Width of the image in pixels", size_bounds));
    input.field("height", int_t, ex::described(Field, py::int_(300), "Height of the image in pixels", size_bounds));
    input.field("color", str_t, ex::described(Field, py::str("blue"), "Primary color for the image"));
    input.field("text", str_t, ex::described(Field, py::str("Sample Image"), "Text to display on the image"));
    input.field("image_name", str_t, ex::described(Field, py::str("generated_image"), "Name for the generated image"));
    py::object schema = input.finish();

    py::object tool = ex::tool_class(m, "ImageArtifactTool", "Tool that generates simple images as artifacts.",
                                     "image_generator", "Generate simple images with text and colors", schema)
                          .finish();
    py::object result_t = rt::type(PyDict_Type)[py::make_tuple(str_t, m.get("Any"))];
    // The defaults repeat those of the input schema and should change together with them. The
    // positions fix the indexes that image_run and image_arun read, from width at a[1] to
    // image_name at a[5].
    rt::Params params = {Param("self"),
                         Param("width", 400).ann(int_t),
                         Param("height", 300).ann(int_t),
                         Param("color", "blue").ann(str_t),
                         Param("text", "Sample Image").ann(str_t),
                         Param("image_name", "generated_image").ann(str_t)};
    ex::add_runs(tool, params, image_run, image_arun, "Draw the image and return it as a PNG artifact, or an error text without Pillow.", result_t);
    // Comes after add_runs, because the class still counts as abstract until its methods are
    // looked at again with _run in place.
    ex::finish_tool(tool);
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.image_artifact_tool", body);
