// The operation groups of BaseLangGraphAgent, each in the file named after
// its group. base_langgraph_agent.cpp registers them into one class builder
// in the class's definition order; since that order interleaves the groups,
// a file may expose more than one define_* function.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "runtime/runtime.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

// construction.cpp: __init__ and set_operation_mode.
void define_construction(rt::ClassBuilder& c);
// construction.cpp: define_graph, _prepare_graph_input, _format_graph_output.
void define_abstract_hooks(rt::ClassBuilder& c);
// memory_hooks.cpp: the memory id, search, prefix, augmentation and save.
void define_memory_hooks(rt::ClassBuilder& c);
// memory_hooks.cpp: _initialize_memory_from_kwargs.
void define_memory_setup(rt::ClassBuilder& c);
// graph_building.cpp: _resolve_and_validate_tools.
void define_tool_resolution(rt::ClassBuilder& c);
// graph_building.cpp: _sanitize_tool_names and _build_and_compile_graph.
void define_graph_building(rt::ClassBuilder& c);
// graph_building.cpp: the registrations, update_regular_tools and the rebuilds.
void define_registration(rt::ClassBuilder& c);
// tool_config.cpp: per-tool configuration injection.
void define_tool_config(rt::ClassBuilder& c);
// runs.cpp: metadata and output extraction.
void define_output_extraction(rt::ClassBuilder& c);
// runs.cpp: run, arun and _arun.
void define_runs(rt::ClassBuilder& c);
// runs.cpp: _create_graph_config.
void define_graph_config(rt::ClassBuilder& c);
// output_streams.cpp: _stream_with_lm_invoker.
void define_invoker_stream(rt::ClassBuilder& c);
// output_streams.cpp: _process_langgraph_event.
void define_event_processing(rt::ClassBuilder& c);
// output_streams.cpp: _stream_with_langgraph, arun_stream and _arun_stream.
void define_output_streams(rt::ClassBuilder& c);
// mcp_registration.cpp: add_mcp_server and _register_mcp_tools.
void define_mcp_registration(rt::ClassBuilder& c);

// The answer of a run whose final state holds no output. It is returned to
// the caller but never saved to memory as the agent's reply.
inline constexpr const char* kNoOutputText = "Error: Could not extract output from agent's final state.";

// The toolkit's probes and truth tests, under the names these files use.
using rt::attr_or_none;
using rt::truthy;
inline bool is_instance(py::handle obj, py::handle cls) { return rt::isinstance(obj, cls); }
inline py::list new_list(py::handle iterable) { return rt::list_of(iterable); }

// "identifier"_n: the interned str of a literal, so that lookups of
// attributes and keys on a run's hot path make no new str each time.
inline py::handle operator""_n(const char* text, std::size_t) { return rt::name(text); }

// hasattr(obj, name) with an attribute name held in a Python object.
inline bool has_attr(py::handle obj, py::handle attr_name) {
    PyObject* value = nullptr;
    int r = _PyObject_LookupAttr(obj.ptr(), attr_name.ptr(), &value);
    if (r < 0) throw py::error_already_set();
    Py_XDECREF(value);
    return r == 1;
}

// getattr(obj, name, None) with an attribute name held in a Python object;
// only a missing attribute gives None.
inline py::object attr_or_none(py::handle obj, py::handle attr_name) {
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), attr_name.ptr(), &value) < 0) throw py::error_already_set();
    return value ? py::reinterpret_steal<py::object>(value) : py::object(py::none());
}

// raise TYPE(message) with a message built as Python text.
[[noreturn]] inline void raise_text(py::handle type, py::handle message) {
    rt::raise(py::reinterpret_borrow<py::object>(type)(message));
}

// raise TYPE(message) from CAUSE, the message built as Python text.
[[noreturn]] inline void raise_text_from(py::handle type, py::handle message, const py::error_already_set& cause) {
    rt::raise_from(py::reinterpret_borrow<py::object>(type)(message), cause);
}

// a == b by Python's rules.
inline bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The pieces of a message joined as Python text: C strings as they are,
// objects by their str(), counts as numbers. Built from Python strings so
// that any name or error text goes through unchanged.
inline void append_piece(py::list& parts, const char* s) { parts.append(py::str(s)); }
inline void append_piece(py::list& parts, py::handle h) {
    parts.append(py::str(py::reinterpret_borrow<py::object>(h)));
}
template <class Policy>
void append_piece(py::list& parts, const py::detail::accessor<Policy>& value) {
    append_piece(parts, py::handle(py::object(value)));
}
inline void append_piece(py::list& parts, std::size_t n) { parts.append(py::str(std::to_string(n))); }
template <class... Pieces>
py::str cat(const Pieces&... pieces) {
    py::list parts;
    (append_piece(parts, pieces), ...);
    return py::str("").attr("join")(parts);
}

// "Agent '<name>': " followed by the pieces: how every line of the class
// names its agent.
template <class... Pieces>
py::str agent_text(py::handle self, const Pieces&... pieces) {
    py::object name = self.attr("name");
    return cat("Agent '", name, "': ", pieces...);
}

// a, b = pair, with the interpreter's unpacking errors.
inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
    if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 1))};
    }
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            rt::raise(PyExc_TypeError, "cannot unpack non-iterable " +
                                           std::string(Py_TYPE(value.ptr())->tp_name) + " object");
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    py::object items[3];
    std::size_t count = 0;
    while (count < 3) {
        PyObject* item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items[count++] = py::reinterpret_steal<py::object>(item);
    }
    if (count < 2) {
        rt::raise(PyExc_ValueError,
                  "not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
    }
    if (count > 2) rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {items[0], items[1]};
}

// The entry `key` of the keyword dictionary, or None when absent.
inline py::object kwarg_or_none(const py::dict& kwargs, const char* key) {
    PyObject* value = PyDict_GetItemWithError(kwargs.ptr(), py::str(key).ptr());
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// memory_hooks.cpp: a memory hook called from a run's coroutine, in a worker
// thread when the agent has a memory; the query with relevant memories
// prefixed (the first of _augment_query_with_memory's pair); and the save of
// one exchange through _memory_save_interaction.
rt::Coro call_memory_hook(py::object self, py::object hook, py::tuple args, py::dict kwargs);
rt::Coro memory_augmented_query(py::object self, py::object query, py::object memory_user_id);
rt::Coro memory_save_exchange(py::object self, py::object user_text, py::object ai_text, py::object memory_user_id);

// The ordinary Python error (an `Exception`) that ended a block, as
// recorded by rt::caught(); anything else (a cancellation, the consumer's
// closing, a C++ error) is raised again here, to pass on unchanged.
inline py::error_already_set ordinary_failure(const std::exception_ptr& ended) {
    try {
        std::rethrow_exception(ended);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return e;
    }
}

// dict(mapping): a new dictionary, also when the mapping is one.
inline py::dict dict_copy(py::handle mapping) {
    PyObject* d = PyDict_Check(mapping.ptr()) ? PyDict_Copy(mapping.ptr())
                                              : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                                                    mapping.ptr());
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

}  // namespace vesk_agents::agent::base_langgraph_agent
