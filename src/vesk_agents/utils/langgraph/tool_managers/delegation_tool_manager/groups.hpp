// The operation groups of DelegationToolManager, each in the file named after
// it. delegation_tool_manager.cpp registers them into one class builder in
// the class's definition order; since that order interleaves the groups, a
// file may expose more than one define_* function.
//
// The operations reach each other through attribute lookup on the manager
// and read the module's constants and context variables as module globals at
// call time, so subclasses, test doubles and unittest.mock.patch reach them.
#pragma once

#include <utility>

#include "runtime/runtime.hpp"

namespace vesk_agents::utils::langgraph::tool_managers::delegation_tool_manager {

// delegation_tools.cpp: register_resources, get_resource_names,
// _create_delegation_tool_streaming, _notify_error_via_writer,
// _create_delegation_tool and _get_configurable_kwargs.
void define_delegation_tools(rt::ClassBuilder& c);
// result_shaping.cpp: _handle_delegation_response.
void define_text_response(rt::ClassBuilder& c);
// result_shaping.cpp: _handle_delegation_streaming to _handle_delegation_error.
void define_result_shaping(rt::ClassBuilder& c);
// result_shaping.cpp: _format_final_chunk_sub_agent_output.
void define_final_chunk_formatting(rt::ClassBuilder& c);
// event_forwarding.cpp: _forward_sub_agent_chunk and _extract_event_type.
void define_forwarding_entry(rt::ClassBuilder& c);
// step_ids.cpp: the delegation step ids and the tool-name prefix.
void define_step_ids(rt::ClassBuilder& c);
// event_forwarding.cpp: _forward_tool_call_event to _create_tool_call_message.
void define_event_forwarding(rt::ClassBuilder& c);

// The annotation objects of the class's signatures.
struct Types {
    py::object Any, Optional, str, bool_, int_, list, dict, dict_str_any, opt_dict_str_any;
    py::object BaseAgent, BaseTool, StreamWriter, RunnableConfig, EventType, Command;
};
// From the module's globals (a class scope's or a function's __globals__).
Types types(py::handle globals);

// str(obj): a str subclass (a StrEnum member, say) becomes a plain str, as
// Python's str() makes it; pybind11's py::str(obj) would keep the subclass.
inline py::str str_of(py::handle obj) {
    PyObject* r = PyObject_Str(obj.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// list(iterable): always a new list; pybind11's py::list(obj) would hand back
// a list argument itself.
inline py::list list_of(py::handle iterable) {
    PyObject* r = PySequence_List(iterable.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(r);
}

// mapping.get(key, default), straight from the table for exact dicts.
inline py::object get(py::handle mapping, py::handle key, py::handle default_value = py::none()) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(default_value);
    }
    return mapping.attr("get")(key, default_value);
}
inline py::object get(py::handle mapping, const char* key, py::handle default_value = py::none()) {
    return get(mapping, rt::name(key), default_value);
}

// `key in container`.
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool contains(py::handle container, const char* key) { return contains(container, rt::name(key)); }

// container[key] = value
inline void set_item(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
inline void set_item(py::handle container, const char* key, py::handle value) {
    set_item(container, rt::name(key), value);
}

// hasattr(obj, name) with the name held in a Python object.
inline bool has_attr(py::handle obj, py::handle attr_name) {
    PyObject* value = nullptr;
    int r = _PyObject_LookupAttr(obj.ptr(), attr_name.ptr(), &value);
    if (r < 0) throw py::error_already_set();
    Py_XDECREF(value);
    return r == 1;
}

// a == b, raising what __eq__ raises.
inline bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A new dictionary whose entries are given in order.
inline py::dict make_dict(std::initializer_list<std::pair<py::handle, py::handle>> entries) {
    py::dict d;
    for (const auto& [key, value] : entries) set_item(d, key, value);
    return d;
}

// fn(first, **kwargs), with CPython's TypeError when kwargs is no mapping.
inline py::object call_spread(py::handle fn, py::handle first, py::handle kwargs) {
    py::dict kw;
    if (PyDict_Merge(kw.ptr(), kwargs.ptr(), 1) < 0) throw py::error_already_set();
    py::tuple args = py::make_tuple(first);
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace vesk_agents::utils::langgraph::tool_managers::delegation_tool_manager
