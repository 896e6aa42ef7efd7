// An example tool that generates a small sample dataset (monthly sales,
// student test scores or quarterly growth). It marks its output for storage,
// so that a graph agent with a tool-output manager keeps the dataset and a
// later tool call can name it by reference instead of copying it.
#include "example_tools.hpp"

namespace {

using rt::Args;
using rt::Param;
namespace ex = vesk_agents::examples::tools;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// PREFIX1, PREFIX2, ... PREFIXn
py::list numbered(const char* prefix, Py_ssize_t n) {
    py::list labels;
    for (Py_ssize_t i = 0; i < n; ++i) labels.append(py::str(prefix + std::to_string(i + 1)));
    return labels;
}

// n draws of randint(low, high), one after another.
py::list draws(py::handle randint, Py_ssize_t n, int low, int high) {
    py::list values;
    for (Py_ssize_t i = 0; i < n; ++i) values.append(randint(low, high));
    return values;
}

py::dict dataset(const char* title, py::list labels, py::list values, const char* units) {
    py::dict d;
    d["title"] = py::str(title);
    d["labels"] = labels;
    d["values"] = values;
    d["units"] = py::str(units);
    return d;
}

bool equals(py::handle value, const char* text) {
    int r = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object generator_run(Args& a) {
    py::object data_type = a[1];
    Py_ssize_t size = PyNumber_AsSsize_t(a[2].ptr(), PyExc_OverflowError);
    if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (size < 0) size = 0;  // range(size) of a negative size is empty
    py::object random = a.global("random");

    if (equals(data_type, "sales")) {
        py::list labels;
        for (Py_ssize_t i = 0; i < size && i < 12; ++i) labels.append(py::str(kMonths[i]));
        return dataset("Monthly Sales Data", labels, draws(random.attr("randint"), size, 1000, 5000), "dollars");
    }
    if (equals(data_type, "scores")) {
        py::list labels = numbered("Student ", size);
        return dataset("Student Test Scores", labels, draws(random.attr("randint"), size, 60, 100), "points");
    }
    // Growth compounds from 1000: each step multiplies the unrounded running
    // value by a factor from 1.05 to 1.25 and records its integer part.
    py::list labels = numbered("Q", size);
    py::object uniform = random.attr("uniform");
    py::object base = py::int_(1000);
    py::list values;
    for (Py_ssize_t i = 0; i < size; ++i) {
        base = base * uniform(1.05, 1.25);
        values.append(py::int_(base));
    }
    return dataset("Quarterly Growth", labels, values, "units");
}

rt::Coro generator_arun(Args a) {
    co_return a[0].attr("_run")(a[1], a[2], **py::reinterpret_borrow<py::dict>(a[3]));
}

void body(rt::Scope& m) {
    m.set("random", rt::import("random"));
    m.from_import("typing", {"Any", "Literal"});
    m.from_import("langchain_core.tools", {"BaseTool"});
    m.from_import("pydantic", {"BaseModel", "Field"});

    py::handle int_t = rt::type(PyLong_Type);
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object Any = m.get("Any");
    py::object Field = m.get("Field");
    py::object kinds = m.get("Literal")[py::make_tuple("sales", "scores", "growth")];

    rt::ClassBuilder input =
        m.cls("DataInput", py::make_tuple(m.get("BaseModel")), py::dict(), "Input schema for data generation.");
    input.field("data_type", kinds, ex::described(Field, py::str("sales"), "Type of data to generate"));
    input.field("size", int_t, ex::described(Field, py::int_(5), "Number of data points", {{"ge", py::int_(1)}}));
    py::object schema = input.finish();

    rt::ClassBuilder c = ex::tool_class(m, "DataGeneratorTool", "Tool that generates sample datasets for charts.",
                                        "data_generator", "Generate sample datasets (sales, scores, growth data)",
                                        schema);
    c.field("store_final_output", rt::type(PyBool_Type), py::bool_(true));
    py::object tool = c.finish();
    py::object result_t = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    rt::Params params = {Param("self"), Param("data_type", "sales").ann(str_t), Param("size", 5).ann(int_t),
                         rt::starstar("kwargs").ann(Any)};
    ex::add_runs(tool, params, generator_run, generator_arun, "Generate the dataset.", result_t);
    ex::finish_tool(tool);
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.data_generator_tool", body);
