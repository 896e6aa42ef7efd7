// What the example tools share: described pydantic fields for their input
// records, the LangChain tool class each of them is, Python's floor division
// and slicing, and PNG encoding of a drawn image.
#pragma once

#include <initializer_list>
#include <utility>

#include "runtime/runtime.hpp"

namespace vesk_agents::examples::tools {

using Constraints = std::initializer_list<std::pair<const char*, py::handle>>;

// Field(default, description=..., **constraints); a null default makes the
// field required, as Field(...) does.
inline py::object described(py::handle Field, py::handle default_value, const char* description,
                            Constraints constraints = {}) {
    py::dict kw;
    kw["description"] = py::str(description);
    for (const auto& [key, value] : constraints) kw[py::str(key)] = value;
    py::object first = default_value ? py::reinterpret_borrow<py::object>(default_value) : py::object(py::ellipsis());
    return Field(first, **kw);
}

// Field(default_factory=factory, description=...): each record gets a list
// of its own.
inline py::object described_factory(py::handle Field, py::handle factory, const char* description) {
    return Field(py::arg("default_factory") = factory, py::arg("description") = description);
}

// class NAME(BaseTool) with the three attributes every tool declares:
//   name: str = ...; description: str = ...; args_schema: type[BaseModel] = SCHEMA
// The caller adds further fields, finishes the class and then attaches its
// methods with finish_tool (pydantic takes a method named with an underscore
// in the class body for a private attribute).
inline rt::ClassBuilder tool_class(rt::Scope& m, const char* class_name, const char* doc, const char* tool_name,
                                   const char* description, py::handle args_schema) {
    py::handle str_t = rt::type(PyUnicode_Type);
    rt::ClassBuilder c = m.cls(class_name, py::make_tuple(m.get("BaseTool")), py::dict(), doc);
    c.field("name", str_t, py::str(tool_name));
    c.field("description", str_t, py::str(description));
    c.field("args_schema", rt::type(PyType_Type)[m.get("BaseModel")], args_schema);
    return c;
}

// _run and its asynchronous twin _arun, which does the same work on the
// loop's thread: same parameters, defaults and result.
inline void add_runs(py::handle tool, const rt::Params& params, rt::SyncImpl run, rt::CoroImpl arun,
                     const char* run_doc, py::handle result) {
    rt::add_method(tool, "_run", params, run, run_doc, result);
    rt::add_method(tool, "_arun", params, arun, "Run the tool asynchronously: the same work as _run.", result);
}

// Once the methods are attached, BaseTool's abstract _run is implemented.
inline void finish_tool(py::handle cls) { rt::import("abc").attr("update_abstractmethods")(cls); }

// a // b with Python's rules (toward negative infinity, any numbers).
inline py::object floor_div(py::handle a, py::handle b) {
    PyObject* r = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// obj[:stop]
inline py::object head(py::handle obj, Py_ssize_t stop) {
    py::object cut = py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(stop).ptr(), nullptr));
    if (!cut) throw py::error_already_set();
    PyObject* r = PyObject_GetItem(obj.ptr(), cut.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The image saved as PNG into an in-memory buffer: the file's bytes.
inline py::object png_bytes(py::handle image, bool optimize = false) {
    py::object buffer = rt::import("io").attr("BytesIO")();
    if (optimize) {
        image.attr("save")(buffer, py::arg("format") = "PNG", py::arg("optimize") = true);
    } else {
        image.attr("save")(buffer, py::arg("format") = "PNG");
    }
    return buffer.attr("getvalue")();
}

}  // namespace vesk_agents::examples::tools
