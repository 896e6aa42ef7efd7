// ToolOutputManager._calculate_size: an approximate size in bytes of a value
// to store, cheap enough to work out on every store: the UTF-8 length of a
// text, the length of the JSON text of a dictionary or list (what a JSON
// provider would upload), the object size of the text form of anything else.
#include <string>

#include "groups.hpp"
#include "vesk_agents/utils/json_writer.hpp"

namespace vesk_agents::utils::langgraph::tool_output_management {
namespace {

using rt::Args;
using rt::Param;

// The object size of the value's text form; an error taking the text form
// propagates.
py::object size_of_text(Args& a, py::handle data) { return a.global("sys").attr("getsizeof")(py::str(data)); }

py::object calculate_size(Args& a) {
    py::handle data = a[1];
    try {
        if (PyUnicode_Check(data.ptr())) {
            Py_ssize_t n = 0;
            if (!PyUnicode_AsUTF8AndSize(data.ptr(), &n)) throw py::error_already_set();
            return py::int_(n);
        }
        if (PyDict_Check(data.ptr()) || PyList_Check(data.ptr())) {
            // json.dumps(data, default=str): ASCII only, so its length in
            // characters is its length in UTF-8 bytes.
            vesk::json::Options options;
            options.default_fn = py::reinterpret_borrow<py::object>(rt::type(PyUnicode_Type));
            std::string text;
            vesk::json::append_value(text, data, options);
            return py::int_(text.size());
        }
        return size_of_text(a, data);
    } catch (py::error_already_set& e) {
        // A text UTF-8 cannot hold (a lone surrogate), a key JSON rejects, a
        // container that holds itself.
        if (!rt::is_exception(e)) throw;
    }
    return size_of_text(a, data);
}

}  // namespace

void define_size(rt::ClassBuilder& c) {
    c.def("_calculate_size", {Param("self"), Param("data").ann(c.globals()["typing"].attr("Any"))}, calculate_size,
          "Approximate size of a value in bytes.", rt::type(PyLong_Type));
}

}  // namespace vesk_agents::utils::langgraph::tool_output_management
