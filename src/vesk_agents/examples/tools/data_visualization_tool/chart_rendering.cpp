// The data visualiser's renderers: a bar or line chart drawn with Pillow on a
// 400 x 300 canvas and encoded as PNG, and a text chart of block-character
// bars, which also stands in for the image when Pillow is missing. Values are
// scaled with Python's own arithmetic, so any failure (values that are not
// numbers, say) is the interpreter's error for the caller's guard.
#include "../example_tools.hpp"
#include "chart_rendering.hpp"

namespace vesk_agents::examples::tools::data_visualization_tool {

namespace {

using rt::Args;
using rt::Param;
namespace ex = vesk_agents::examples::tools;

constexpr int kWidth = 400, kHeight = 300;
constexpr int kChartX = 40, kChartY = 40;
// Leaves a plot area 340 wide and 220 high, with margins of 40 on the left and 20 on the right.
// The baseline falls at y = 260, which keeps 40 pixels below it for the bar labels.
constexpr int kChartWidth = kWidth - 60, kChartHeight = kHeight - 80;
constexpr int kBaseline = kChartY + kChartHeight;
constexpr const char* kBarColour = "#4C78A8";
constexpr const char* kLineColour = "#F58518";
// Below two points there is no segment to draw, and the spacing formula would divide by n - 1 = 0.
constexpr Py_ssize_t kMinPointsForLine = 2;

py::object builtin(const char* fn) { return rt::import("builtins").attr(fn); }

// chart_data.get(KEY, [])
py::object series(py::handle chart_data, const char* key) { return chart_data.attr("get")(key, py::list()); }

// Returns bytes on every path that does not raise: a PNG, or the text chart's UTF-8 lines. The
// caller has to look at the bytes to tell which it got.
py::object create_chart_image(Args& a) {
    py::object self = a[0], chart_data = a[1], chart_type = a[2], title = a[3];
    py::object Image, ImageDraw;
    bool missing = false;
    try {
        Image = rt::import_from("PIL", "Image");
        ImageDraw = rt::import_from("PIL", "ImageDraw");
    } catch (py::error_already_set& e) {
        // Only a failed import leads to the text chart; another error while loading Pillow is
        // passed on. The flag carries the outcome out of the handler, so the fallback runs after
        // the caught error is released.
        if (!e.matches(PyExc_ImportError)) throw;
        missing = true;
    }
    if (missing) return rt::call_method(self, rt::name("_create_text_chart"), chart_data, chart_type, title);

    py::object image = Image.attr("new")("RGB", py::make_tuple(kWidth, kHeight), "white");
    py::object draw = ImageDraw.attr("Draw")(image);
    py::object text = draw.attr("text");
    text(py::make_tuple(10, 10), ex::head(title, 40), py::arg("fill") = "black");

    py::object values = series(chart_data, "values");
    py::object labels = series(chart_data, "labels");
    // Reached when the source has an empty "values" list, since the chart dictionary itself is
    // then still true. It also protects max, min and the division by n below from an empty series.
    if (!rt::truthy(values)) {
        text(py::make_tuple(kChartX, kChartY + 50), "No data to visualize", py::arg("fill") = "red");
        return ex::png_bytes(image);
    }

    // Heights count from the series' minimum: the smallest value lies on the
    // baseline, the largest at the top of the plot area.
    py::object max_val = builtin("max")(values), min_val = builtin("min")(values);
    py::object val_range = max_val - min_val;
    // With all values equal the range would be 0 and y_of would divide by it. Using 1 puts each
    // point on the baseline, because v - min_val is 0.
    if (max_val.equal(min_val)) val_range = py::int_(1);
    py::int_ baseline(kBaseline), chart_height(kChartHeight);
    // Canvas y grows downward, so the scaled height is subtracted. For the values 10, 20 and 30
    // the results are 260, 150 and 40.
    auto y_of = [&](py::handle v) -> py::object { return baseline - (v - min_val) / val_range * chart_height; };

    Py_ssize_t n = py::len(values);
    if (chart_type.equal(py::str("bar"))) {
        // Whole pixels, rounded down: 7 values give bars 48 wide, 336 in total, and leave 4 pixels
        // free at the right.
        long bar_width = kChartWidth / static_cast<long>(n);
        py::object rectangle = draw.attr("rectangle");
        long i = 0;
        for (py::handle pair : builtin("zip")(labels, values)) {
            // Each slot gives up 2 pixels on either side as a gap. With 5 values a slot is 68
            // wide, so the second bar has x = 108 and spans 110 to 174.
            long x = kChartX + i * bar_width;
            py::list box;
            box.append(py::int_(x + 2));
            box.append(y_of(pair[py::int_(1)]));
            box.append(py::int_(x + bar_width - 2));
            box.append(baseline);
            rectangle(box, py::arg("fill") = kBarColour, py::arg("outline") = "black");
            py::object label_text = ex::head(py::str(pair[py::int_(0)]), 8);
            text(py::make_tuple(x + 2, kBaseline + 5), label_text, py::arg("fill") = "black");
            ++i;
        }
        return ex::png_bytes(image);
    }

    // The points spread over the full width, first and last on its edges: 5 values give a step of
    // 85.0 and x from 40 to 380. A single point sits at x = 40, as its step is multiplied by 0.
    py::object step = n >= kMinPointsForLine ? py::object(py::float_(double(kChartWidth) / double(n - 1)))
                                             : py::object(py::int_(kChartWidth));
    py::list points;
    Py_ssize_t i = 0;
    for (py::handle v : values) {
        points.append(py::make_tuple(py::int_(kChartX) + py::int_(i) * step, y_of(v)));
        ++i;
    }
    if (py::len(points) >= kMinPointsForLine) draw.attr("line")(points, py::arg("fill") = kLineColour, py::arg("width") = 2);
    py::object ellipse = draw.attr("ellipse"), round = builtin("round");
    py::int_ three(3), ten(10), fifteen(15);
    // A second pass, so that the markers and their value texts lie on top of the finished line.
    // The index matches points, which was filled in the same order.
    i = 0;
    for (py::handle v : values) {
        py::object point = points[py::int_(i)];
        py::object x = point[py::int_(0)], y = point[py::int_(1)];
        py::list box;
        for (py::object c : {x - three, y - three, x + three, y + three}) box.append(c);
        ellipse(box, py::arg("fill") = kLineColour, py::arg("outline") = "black");
        // Each marker is drawn after the previous point's text, over it.
        text(py::make_tuple(x - ten, y - fifteen), py::str(round(v, 1)), py::arg("fill") = "black");
        ++i;
    }
    return ex::png_bytes(image);
}

// Takes the same arguments as _create_chart_image, which hands its own on unchanged when Pillow is
// missing.
py::object create_text_chart(Args& a) {
    py::object chart_data = a[1], chart_type = a[2], title = a[3];
    py::object values = series(chart_data, "values");
    py::object labels = series(chart_data, "labels");
    py::list lines;
    lines.append(py::str("=== {} ===").format(title));
    lines.append(py::str("Chart Type: {}").format(chart_type));
    lines.append(py::str("Data Points: {}").format(py::len(values)));
    lines.append(py::str(""));
    if (!rt::truthy(values)) {
        lines.append(py::str("No data to display"));
    } else {
        // Text bars count from zero up to the maximum.
        py::object max_val = builtin("max")(values);
        py::int_ zero(0), full(20);
        // A maximum of zero or less gives no bars at all, which also avoids dividing by zero.
        bool positive = max_val > zero;
        py::str block("\u2588");
        py::str line("{:<10} |{:<20}| {}");
        for (py::handle pair : builtin("zip")(labels, values)) {
            py::object label = pair[py::int_(0)], value = pair[py::int_(1)];
            // The length is cut to a whole number: 3 with a maximum of 8 gives 7.5 and so 7
            // blocks. A negative value gives a negative count, and repeating a string that often
            // yields an empty bar.
            py::object bar_length = positive ? py::object(py::int_(value / max_val * full)) : py::object(zero);
            py::object bar = block * bar_length;
            // Slicing needs a string, so other labels, such as numbers, are converted before the
            // cut to ten characters.
            py::object shown = PyUnicode_Check(label.ptr()) ? label : py::object(py::str(label));
            lines.append(line.format(ex::head(shown, 10), bar, value));
        }
    }
    return py::str("\n").attr("join")(lines).attr("encode")("utf-8");
}

}  // namespace

// One parameter list serves both methods. The class must already exist, and the names must match
// those that visualizer_run and the fallback above call.
void add_chart_rendering(py::handle cls) {
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object chart_data_t = rt::type(PyDict_Type)[py::make_tuple(str_t, rt::import("typing").attr("Any"))];
    rt::Params params = {Param("self"), Param("chart_data").ann(chart_data_t), Param("chart_type").ann(str_t),
                         Param("title").ann(str_t)};
    rt::add_method(cls, "_create_chart_image", params, create_chart_image,
                   "Draw the chart as a 400x300 PNG; without Pillow, return the text chart.",
                   rt::type(PyBytes_Type));
    rt::add_method(cls, "_create_text_chart", params, create_text_chart,
                   "Write the chart as lines of text with bars of block characters, encoded as UTF-8.",
                   rt::type(PyBytes_Type));
}

}  // namespace vesk_agents::examples::tools::data_visualization_tool
