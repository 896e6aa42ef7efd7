// An example tool that turns data into a small bar or line chart and returns
// it as a file artifact with a confirmation sentence and a metadata update,
// all in one LangGraph Command. Its data is often a stored tool output that
// the agent put in place of a "$tool_output.<call_id>" reference. The
// renderers live in data_visualization_tool/chart_rendering.cpp.
#include <algorithm>
#include <string>
#include <vector>

#include "data_visualization_tool/chart_rendering.hpp"
#include "example_tools.hpp"

namespace {

using rt::Args;
using rt::Param;
namespace ex = vesk_agents::examples::tools;

// Each extractor applies this limit, so the success sentence reports the points kept, not the
// points supplied: a list of 25 numbers is reported as 10 data points.
constexpr Py_ssize_t kMaxPoints = 10;
// Counted before letters are picked out, so spaces and punctuation among the first hundred
// characters use up the limit too.
constexpr Py_ssize_t kMaxTextLength = 100;
constexpr const char* kNoData = "No valid data found";
// A PNG file starts with these eight bytes; anything else the renderer
// returns is the text chart.
constexpr const char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// An integer or a float; a boolean is an integer.
bool is_number(PyObject* v) { return PyLong_Check(v) || PyFloat_Check(v); }

// The renderers and visualizer_run read these two keys, so the names must stay in step with them.
// Even with two empty lists the result is a non-empty dictionary and counts as true.
py::dict chart(py::handle labels, py::handle values) {
    py::dict d;
    d["labels"] = labels;
    d["values"] = values;
    return d;
}

py::list point_labels(Py_ssize_t n) {
    py::list labels;
    for (Py_ssize_t i = 0; i < n; ++i) labels.append(py::str("Point " + std::to_string(i + 1)));
    return labels;
}

// A dictionary: its "values" (cut at ten) and "labels" when it has
// "values", else its first ten numeric entries as floats.
py::object from_mapping(py::handle source) {
    py::str values_key("values"), labels_key("labels");
    // The key alone selects this branch, whatever its value; entries other than "values" and
    // "labels" are then ignored.
    if (rt::contains(source, values_key)) {
        py::object entry = source[values_key];
        py::object values = ex::head(entry, kMaxPoints);
        // Supplied labels pass uncut, and generated ones are numbered for the whole entry: 12
        // values give 12 labels beside 10 values. The renderers pair the two with zip, which stops
        // at the shorter.
        py::object labels = rt::contains(source, labels_key) ? py::object(source[labels_key])
                                                             : py::object(point_labels(py::len(entry)));
        return chart(labels, values);
    }
    py::list labels, values;
    for (py::handle item : source.attr("items")()) {
        // The limit counts accepted entries, so skipped ones do not use it up. {"Jan": 5, "note":
        // "x", "Feb": True} gives the labels Jan and Feb with 5.0 and 1.0.
        if (py::len(labels) == kMaxPoints) break;
        py::object value = item[py::int_(1)];
        if (!is_number(value.ptr())) continue;
        labels.append(py::str(item[py::int_(0)]));
        // Returns a new reference, which reinterpret_steal takes over below, or null with a Python
        // error set, for instance when an integer is too large for a float.
        PyObject* f = PyNumber_Float(value.ptr());
        if (!f) throw py::error_already_set();
        values.append(py::reinterpret_steal<py::object>(f));
    }
    // An empty dictionary is false in Python, which is how visualizer_run learns that there is
    // nothing to plot.
    if (py::len(values) == 0) return py::dict();
    return chart(labels, values);
}

// A list or tuple of numbers only: its first ten, labelled Point 1, 2, ...
py::object from_sequence(py::handle source) {
    // These macros read the storage of a list or tuple directly, so the caller must have checked
    // the type, as extract_chart_data does. The item pointers are borrowed.
    Py_ssize_t n = PySequence_Fast_GET_SIZE(source.ptr());
    PyObject** items = PySequence_Fast_ITEMS(source.ptr());
    // The check covers all n items before the cut, so a single non-number rejects the whole
    // sequence even when it stands after the tenth place.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!is_number(items[i])) return py::dict();
    }
    py::list values;
    for (Py_ssize_t i = 0; i < n && i < kMaxPoints; ++i) values.append(items[i]);
    return chart(point_labels(py::len(values)), values);
}

// A text: the ten most frequent letters and numeric characters among its
// first hundred, ties in order of first occurrence, counted case-sensitively.
py::object from_text(py::handle source) {
    PyObject* s = source.ptr();
    Py_ssize_t n = std::min(PyUnicode_GET_LENGTH(s), kMaxTextLength);
    // The kind gives the width of the stored characters; PyUnicode_READ needs it together with the
    // data pointer of the same string.
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    struct Count {
        Py_UCS4 ch;
        long n;
    };
    std::vector<Count> counts;  // in order of first occurrence
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!Py_UNICODE_ISALNUM(c)) continue;
        // A linear search is enough for at most a hundred entries, and it keeps the vector in
        // order of first occurrence, which the sort below relies on.
        auto it = std::find_if(counts.begin(), counts.end(), [c](const Count& k) { return k.ch == c; });
        if (it == counts.end()) {
            counts.push_back({c, 1});
        } else {
            ++it->n;
        }
    }
    if (counts.empty()) return py::dict();
    // Stability is what settles ties: "hello" is counted as h1 e1 l2 o1 and comes out as l, h, e,
    // o.
    std::stable_sort(counts.begin(), counts.end(), [](const Count& x, const Count& y) { return x.n > y.n; });
    py::list labels, values;
    for (std::size_t i = 0; i < counts.size() && i < static_cast<std::size_t>(kMaxPoints); ++i) {
        PyObject* ch = PyUnicode_FromOrdinal(static_cast<int>(counts[i].ch));
        if (!ch) throw py::error_already_set();
        labels.append(py::reinterpret_steal<py::object>(ch));
        values.append(py::int_(counts[i].n));
    }
    return chart(labels, values);
}

// Chooses the reduction by type, subclasses included. Anything else, such as None or a lone
// number, gives the empty dictionary. Errors raised while reducing are left to the guard in
// visualizer_run.
py::object extract_chart_data(Args& a) {
    py::object source = a[1];
    PyObject* s = source.ptr();
    if (PyDict_Check(s)) return from_mapping(source);
    if (PyList_Check(s) || PyTuple_Check(s)) return from_sequence(source);
    if (PyUnicode_Check(s)) return from_text(source);
    return py::dict();
}

// Both failure answers share this shape: the full sentence under "result" and the bare reason
// under "error" in the metadata.
py::object failed(Args& a, py::handle result, py::handle error) {
    py::dict metadata;
    metadata["error"] = error;
    py::dict update;
    update["result"] = result;
    update["metadata"] = metadata;
    return a.global("Command")(py::arg("update") = update);
}

bool is_png(py::handle data) {
    char* bytes = nullptr;
    Py_ssize_t n = 0;
    if (!PyBytes_Check(data.ptr()) || PyBytes_AsStringAndSize(data.ptr(), &bytes, &n) < 0) return false;
    // The length is tested first so that std::equal does not read past the end of a shorter value.
    return n >= 8 && std::equal(bytes, bytes + 8, kPngSignature);
}

// Reduces the source, renders it and wraps the bytes as an artifact. The first two steps are
// called by name on self, so body must have attached them to the class.
py::object visualizer_run(Args& a) {
    py::object self = a[0], data_source = a[1], chart_type = a[2], title = a[3];
    try {
        py::object chart_data = rt::call_method(self, rt::name("_extract_chart_data"), data_source);
        if (!rt::truthy(chart_data)) {
            return failed(a, py::str("\u274c Cannot create {} chart: {}").format(chart_type, kNoData), py::str(kNoData));
        }
        py::object rendered = rt::call_method(self, rt::name("_create_chart_image"), chart_data, chart_type, title);
        py::object points = py::int_(py::len(chart_data[py::str("values")]));
        py::str sentence = py::str("\u2705 Created {} chart '{}' with {} data points").format(chart_type, title, points);
        // Without Pillow the renderer gives the text chart: it travels as a
        // text file, not under an image name and type.
        bool png = is_png(rendered);
        // The title "Monthly Sales" with a bar chart gives monthly_sales_bar.png, or
        // monthly_sales_bar.txt for the text chart.
        py::object stem = title.attr("lower")().attr("replace")(" ", "_");
        py::str name = py::str("{}_{}.{}").format(stem, chart_type, png ? "png" : "txt");
        py::str description = py::str("{} chart: {}").format(py::str(chart_type).attr("capitalize")(), title);
        py::dict visualization;
        visualization["success"] = py::bool_(true);
        visualization["chart_type"] = chart_type;
        visualization["title"] = title;
        visualization["data_points"] = points;
        py::dict metadata;
        metadata["visualization"] = visualization;
        py::object mime = a.global("MimeType").attr(png ? "IMAGE_PNG" : "TEXT_PLAIN");
        return a.global("create_artifact_command")(py::arg("result") = sentence, py::arg("artifact_data") = rendered,
                                                   py::arg("artifact_name") = name,
                                                   py::arg("artifact_description") = description,
                                                   py::arg("mime_type") = mime, py::arg("metadata_update") = metadata);
    } catch (py::error_already_set& e) {
        // Errors that rt::is_exception does not accept pass on to the caller instead of becoming
        // an answer for the agent.
        if (!rt::is_exception(e)) throw;
        py::str message(e.value());
        return failed(a, py::str("\u274c Error creating visualization: {}").format(message), message);
    }
}

rt::Coro visualizer_arun(Args a) {
    // The extra keywords in a[4] are spread out again for _run. Nothing is awaited, so the chart
    // is finished without giving the loop a turn.
    co_return a[0].attr("_run")(a[1], a[2], a[3], **py::reinterpret_borrow<py::dict>(a[4]));
}

void body(rt::Scope& m) {
    m.set("io", rt::import("io"));
    m.from_import("typing", {"Any"});
    m.from_import("langchain_core.tools", {"BaseTool"});
    m.from_import("langgraph.types", {"Command"});
    m.from_import("pydantic", {"BaseModel", "Field"});
    m.from_import("vesk_agents.a2a.types", {"MimeType"});
    m.from_import("vesk_agents.utils.artifact_helpers", {"create_artifact_command"});

    py::handle str_t = rt::type(PyUnicode_Type);
    py::object Any = m.get("Any");
    py::object Field = m.get("Field");

    rt::ClassBuilder input =
        m.cls("ChartInput", py::make_tuple(m.get("BaseModel")), py::dict(), "Input schema for chart generation.");
    // The null handle makes data_source a required field; the other two have defaults.
    input.field("data_source", Any,
                ex::described(Field, py::handle(), "Data to visualize (can be a reference like $tool_output.xyz)"));
    // The pattern matters because _create_chart_image compares the type with "bar" only and draws
    // a line chart for anything else.
    input.field("chart_type", str_t,
                ex::described(Field, py::str("bar"), "Type of chart to generate (bar or line).",
                              {{"pattern", py::str("^(bar|line)$")}}));
    input.field("title", str_t, ex::described(Field, py::str("Chart"), "Title for the visualization"));
    py::object schema = input.finish();

    py::object tool = ex::tool_class(m, "DataVisualizerTool", "Tool that draws charts from data or stored tool outputs.",
                                     "data_visualizer", "Create visual charts from data (supports tool output references)",
                                     schema)
                          .finish();
    py::object command_t = m.get("Command");
    // A parameter's position is its index in Args, from self at a[0] to kwargs at a[4], so a new
    // order here needs the same change in both run functions.
    rt::Params params = {Param("self"), Param("data_source").ann(Any), Param("chart_type", "bar").ann(str_t),
                         Param("title", "Chart").ann(str_t), rt::starstar("kwargs").ann(Any)};
    ex::add_runs(tool, params, visualizer_run, visualizer_arun, "Draw the chart and return it as an artifact in a Command.", command_t);
    rt::add_method(tool, "_extract_chart_data", {Param("self"), Param("data_source").ann(Any)}, extract_chart_data,
                   "Reduce the input to chart data: labels and at most ten values, or an empty dictionary.",
                   rt::type(PyDict_Type)[py::make_tuple(str_t, Any)]);
    vesk_agents::examples::tools::data_visualization_tool::add_chart_rendering(tool);
    // Has to follow add_runs: the abstract methods are worked out again from what the class holds
    // at this moment.
    ex::finish_tool(tool);
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.data_visualization_tool", body);
