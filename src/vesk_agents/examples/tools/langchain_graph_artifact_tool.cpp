// An example tool that draws a tiny bar or line chart (at most 64 x 64
// pixels, shapes only, PNG saved with optimisation) and returns it as an
// artifact inside a LangGraph Command, with a metadata entry describing the
// chart made last. Pillow is imported when a chart is drawn.
#include <algorithm>

#include "example_tools.hpp"

namespace {

using rt::Args;
using rt::Param;
namespace ex = vesk_agents::examples::tools;

// Bounds in pixels for each side of the drawn image. The input schema lets a side go up to 128, so
// a width of 100 passes validation and is then brought down to 64 by clamped_side when the tool
// runs.
constexpr long kMinSide = 16, kMaxSide = 64;
constexpr const char* kInvalid = "Invalid input: labels and values must be non-empty and equal length.";

// Builds a new list on each call, for both the schema default and the fallback in graph_run. Its
// length must stay equal to that of default_values: a call that gives neither list uses both
// defaults, and unequal counts would turn it into the kInvalid answer.
py::list default_labels() {
    py::list l;
    for (const char* t : {"A", "B", "C"}) l.append(py::str(t));
    return l;
}

py::list default_values() {
    py::list l;
    for (double v : {10.0, 20.0, 15.0}) l.append(py::float_(v));
    return l;
}

// a // b on C integers, toward negative infinity as in Python.
long floor_div(long a, long b) {
    // C++ division truncates toward zero, so with a remainder and differing signs the quotient is
    // one too high: -7 / 2 gives -3 and is corrected to -4, while 7 / 2 stays 3.
    long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

long as_long(py::handle v) {
    long r = PyLong_AsLong(v.ptr());
    // -1 is also an ordinary result, so it counts as a failure only when a Python error is
    // pending. An integer too large for a C long ends up here as well.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// max(16, min(int(side), 64)), for any size of integer.
long clamped_side(py::handle side) {
    // Converts as Python's int() does, so 40.9 becomes 40. The bounds are then compared as Python
    // integers, and only a value already known to lie within 16 to 64 reaches as_long, so a huge
    // integer is clamped instead of overflowing.
    py::int_ whole(py::reinterpret_borrow<py::object>(side));
    if (whole > py::int_(kMaxSide)) return kMaxSide;
    if (whole < py::int_(kMinSide)) return kMinSide;
    return as_long(whole);
}

double as_double(py::handle v) {
    double r = PyFloat_AsDouble(v.ptr());
    // As in as_long, -1.0 may be a real value; the pending Python error is what tells a failure
    // apart.
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// Registered as a static method, so the arguments start at chart_type and there is no self. The
// labels in a[1] are not read, and the sides are used as given: clamping them is the work of
// graph_run.
py::object render_tiny_chart(Args& a) {
    py::object chart_type = a[0], values = a[2];
    long width = as_long(a[3]), height = as_long(a[4]);
    py::object Image = rt::import_from("PIL", "Image");
    py::object ImageDraw = rt::import_from("PIL", "ImageDraw");
    py::object image = Image.attr("new")("RGB", py::make_tuple(width, height), "white");
    py::object draw = ImageDraw.attr("Draw")(image);

    // For a 64 x 64 image the margins are 5 left, 3 right, 5 top and 8 bottom, which leaves a plot
    // of 56 x 51. At 16 x 16 the minimums take over (3, 2, 3 and 6) and the plot is 11 x 7.
    long margin_left = std::max(3L, floor_div(width, 12)), margin_right = std::max(2L, floor_div(width, 20));
    long margin_top = std::max(3L, floor_div(height, 12)), margin_bottom = std::max(6L, floor_div(height, 8));
    long plot_w = std::max(1L, width - margin_left - margin_right);
    long plot_h = std::max(1L, height - margin_top - margin_bottom);
    // Image rows count downward, so the baseline y0 is the larger number (56 in a 64 pixel image)
    // and y1 the smaller (5). That is why heights are subtracted from y0 below.
    long x0 = margin_left, y0 = height - margin_bottom, x1 = width - margin_right, y1 = margin_top;
    py::object line = draw.attr("line");
    line(py::make_tuple(x0, y0, x1, y0), py::arg("fill") = "black");
    line(py::make_tuple(x0, y0, x0, y1), py::arg("fill") = "black");

    // The scale never falls below 1.0.
    py::list scaled = rt::list_of(values);
    // With only zero or negative values the divisor in height_of is still 1.0. It also means small
    // values do not fill the plot: 0.5 as the largest value reaches half the height.
    scaled.append(py::float_(1.0));
    double max_val = as_double(rt::import("builtins").attr("max")(scaled));
    long n = static_cast<long>(py::len(values));
    // Width of the slot each value gets; the lower bound of 1 avoids a division by zero when there
    // are no values.
    double spacing = static_cast<double>(plot_w) / static_cast<double>(std::max(n, 1L));
    // The cast drops the fraction: the default values 10, 20 and 15 on a plot height of 51 become
    // 25, 51 and 38 pixels.
    auto height_of = [&](py::handle v) { return static_cast<long>(as_double(v) / max_val * static_cast<double>(plot_h)); };

    if (chart_type.equal(py::str("bar"))) {
        // A bar takes 60 percent of its slot and is at least one pixel wide. Three values on a
        // plot width of 56 give slots of about 18.67 and a bar_w of 11.
        long bar_w = std::max(1L, static_cast<long>(spacing * 0.6));
        py::object rectangle = draw.attr("rectangle");
        long i = 0;
        for (py::handle v : values) {
            // Adding 0.5 puts the bar in the middle of its slot: with three values in a 64 pixel
            // image the centres are 14, 33 and 51.
            long x_center = x0 + static_cast<long>((static_cast<double>(i) + 0.5) * spacing);
            long y_top = y0 - height_of(v);
            // A negative value hangs below the axis: the box is normalised.
            rectangle(py::make_tuple(x_center - bar_w / 2, std::min(y_top, y0), x_center + bar_w / 2, std::max(y_top, y0)),
                      py::arg("fill") = "#4C78A8");
            ++i;
        }
    } else {
        // Every chart type other than "bar" is drawn as a line; it is the schema's pattern that
        // limits the choice to the two names, not this function.
        py::list points;
        long i = 0;
        for (py::handle v : values) {
            points.append(py::make_tuple(x0 + static_cast<long>((static_cast<double>(i) + 0.5) * spacing), y0 - height_of(v)));
            ++i;
        }
        // A single point has no segment to draw, so it shows only as the marker below. The markers
        // come after the line and therefore lie on top of it.
        if (py::len(points) >= 2) line(points, py::arg("fill") = "#F58518");
        py::object ellipse = draw.attr("ellipse");
        for (py::handle p : points) {
            long px = as_long(p[py::int_(0)]), py_ = as_long(p[py::int_(1)]);
            ellipse(py::make_tuple(px - 1, py_ - 1, px + 1, py_ + 1), py::arg("fill") = "#F58518");
        }
    }
    return ex::png_bytes(image, true);
}

py::object graph_run(Args& a) {
    py::object self = a[0], chart_type = a[1], labels = a[2], values = a[3], title = a[4], image_name = a[7];
    // An empty list counts as missing, and each list is replaced on its own. Two labels without
    // values therefore meet the three default values and end in the mismatch answer below.
    if (!rt::truthy(labels)) labels = default_labels();
    if (!rt::truthy(values)) values = default_values();
    // A mismatch is answered with a Command that carries only the result text: nothing is drawn
    // and no artifact or metadata is attached.
    if (py::len(labels) != py::len(values)) {
        py::dict update;
        update["result"] = py::str(kInvalid);
        return a.global("Command")(py::arg("update") = update);
    }
    // From here on only the clamped sides are used, so the size in the metadata is that of the
    // actual image and may differ from the one requested.
    long img_w = clamped_side(a[5]), img_h = clamped_side(a[6]);
    py::object png = rt::call_method(self, rt::name("_render_tiny_chart"), chart_type, labels, values, img_w, img_h);
    py::int_ points(py::len(labels));
    py::str artifact_name = py::str("{}.png").format(image_name);
    py::dict last_chart;
    last_chart["name"] = artifact_name;
    last_chart["chart_type"] = chart_type;
    // The title appears in the metadata and the texts only; it is never passed to the renderer.
    last_chart["title"] = title;
    last_chart["num_points"] = points;
    last_chart["size"] = py::str("{}x{}").format(img_w, img_h);
    py::dict metadata_delta;
    metadata_delta["last_chart"] = last_chart;
    return a.global("create_artifact_command")(
        py::arg("result") =
            py::str("Generated tiny {} chart '{}' with {} points as {}.png").format(chart_type, title, points, image_name),
        py::arg("artifact_data") = png, py::arg("artifact_name") = artifact_name,
        py::arg("artifact_description") = py::str("Tiny {} chart: {}").format(chart_type, title),
        py::arg("mime_type") = a.global("MimeType").attr("IMAGE_PNG"), py::arg("metadata_update") = metadata_delta);
}

py::object new_labels(Args&) { return default_labels(); }
py::object new_values(Args&) { return default_values(); }

void body(rt::Scope& m) {
    // graph_run looks up Command, MimeType and create_artifact_command among the module's globals
    // when it is called, so these imports must keep binding exactly those names.
    m.from_import("langchain_core.tools", {"BaseTool"});
    m.from_import("langgraph.types", {"Command"});
    m.from_import("pydantic", {"BaseModel", "Field"});
    m.from_import("vesk_agents.a2a.types", {"MimeType"});
    m.from_import("vesk_agents.utils.artifact_helpers", {"create_artifact_command"});

    py::handle int_t = rt::type(PyLong_Type);
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle list_t = rt::type(PyList_Type);
    py::object list_str = list_t[str_t], list_float = list_t[rt::type(PyFloat_Type)];
    py::object Field = m.get("Field");
    // The lower limit follows kMinSide, but the upper one is a number of its own: changing
    // kMaxSide does not change what the schema accepts.
    ex::Constraints side = {{"ge", py::int_(kMinSide)}, {"le", py::int_(128)}};

    rt::ClassBuilder input = m.cls("GraphCommandInput", py::make_tuple(m.get("BaseModel")), py::dict(),
                                   "Input schema for a tiny bar/line chart artifact tool.\n\n"
                                   "Note: width/height are clamped to a small size to keep artifacts lightweight.");
    input.field("chart_type", str_t,
                ex::described(Field, py::str("bar"), "Type of chart to generate (bar or line).",
                              {{"pattern", py::str("^(bar|line)$")}}));
    input.field("labels", list_str,
                ex::described_factory(Field, input.fn("<lambda>", {}, new_labels), "Labels for categories"));
    input.field("values", list_float,
                ex::described_factory(Field, input.fn("<lambda>", {}, new_values), "Values corresponding to labels"));
    input.field("title", str_t, ex::described(Field, py::str("Chart"), "Chart title (metadata only)"));
    input.field("width", int_t, ex::described(Field, py::int_(64), "Desired image width in px (will be clamped)", side));
    input.field("height", int_t, ex::described(Field, py::int_(64), "Desired image height in px (will be clamped)", side));
    input.field("image_name", str_t, ex::described(Field, py::str("chart"), "Base filename (without extension)"));
    py::object schema = input.finish();

    py::object tool = ex::tool_class(m, "GraphArtifactCommandTool", "Tool that returns a tiny chart through a Command.",
                                     "graph_generator_command",
                                     "Generate a tiny bar/line chart and return a lightweight PNG artifact using Command.",
                                     schema)
                          .finish();
    py::object Optional = rt::import("typing").attr("Optional");
    // The parameter order fixes the indexes graph_run reads, such as a[5] for the width and a[7]
    // for image_name. Unlike in the schema, labels and values default to None here, which the
    // fallbacks in graph_run turn into the default lists.
    rt::add_method(tool, "_run",
                   {Param("self"), Param("chart_type", "bar").ann(str_t), Param("labels", py::none()).ann(Optional[list_str]),
                    Param("values", py::none()).ann(Optional[list_float]), Param("title", "Chart").ann(str_t),
                    Param("width", 64).ann(int_t), Param("height", 64).ann(int_t), Param("image_name", "chart").ann(str_t)},
                   graph_run, "Draw the tiny chart and return it as an artifact in a Command.", m.get("Command"));
    py::object render = rt::add_method(
        tool, "_render_tiny_chart",
        {Param("chart_type").ann(str_t), Param("labels").ann(list_str), Param("values").ann(list_float),
         Param("width").ann(int_t), Param("height").ann(int_t)},
        render_tiny_chart, "Render a tiny chart using only PIL to keep artifact size minimal.", rt::type(PyBytes_Type));
    // The function declares no self, so without this wrapper a call through the instance would
    // pass the tool itself as chart_type and shift every argument by one.
    py::setattr(tool, "_render_tiny_chart", rt::import("builtins").attr("staticmethod")(render));
    ex::finish_tool(tool);
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.langchain_graph_artifact_tool", body);
