// The typed event stream of BaseLangGraphAgent (arun_a2a_stream and the
// operations behind it), in the files named after their groups. The class's
// definition order interleaves these groups, so each file exposes one
// define_* function per run of consecutive operations; base_langgraph_agent.cpp
// calls them in that order.
#pragma once

#include <string>

#include "groups.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

// streaming_context.cpp: _should_yield_a2a_event.
void define_event_filter(rt::ClassBuilder& c);

// stream_driver.cpp: arun_a2a_stream.
void define_stream_entry(rt::ClassBuilder& c);
// stream_driver.cpp: _handle_stream_item .. _process_streaming_items.
void define_stream_driver(rt::ClassBuilder& c);

// event_builders.cpp: _get_tool_processing_content, _parse_a2a_stream_message.
void define_message_parsing(rt::ClassBuilder& c);
// event_builders.cpp: _create_tool_call_event.
void define_tool_call_event(rt::ClassBuilder& c);
// event_builders.cpp: _create_tool_result_event .. _build_metadata_for_final_response.
void define_result_and_text_events(rt::ClassBuilder& c);
// event_builders.cpp: _create_a2a_event, _create_tool_streaming_event.
void define_event_factory(rt::ClassBuilder& c);

// step_ids.cpp: _link_tool_call_to_previous_status, _register_tool_call_parent_steps.
void define_tool_call_links(rt::ClassBuilder& c);
// step_ids.cpp: _get_sub_agent_previous_steps .. _record_tool_completion.
void define_tool_result_links(rt::ClassBuilder& c);
// step_ids.cpp: _get_previous_step_ids, _filter_step_ids_by_mode.
void define_final_response_links(rt::ClassBuilder& c);
// step_ids.cpp: _extract_tool_name_prefix .. _generate_meaningful_step_id.
void define_step_ids(rt::ClassBuilder& c);

// snapshot_processing.cpp: _process_artifacts .. _attach_references_to_final_event.
void define_snapshot_processing(rt::ClassBuilder& c);

// thread_context.cpp: _setup_thread_context, _cleanup_thread_context.
void define_thread_context(rt::ClassBuilder& c);
// thread_context.cpp: _capture_final_content_if_needed .. _create_completion_event.
void define_stream_completion(rt::ClassBuilder& c);

// The names the event stream reads from the module at call time (where tests
// patch them), bound once into the module's globals.
void bind_event_stream_names(const rt::ClassBuilder& c);

// The member A2AStreamEventType.<member>, looked up at call time.
inline py::object event_type(const rt::Args& a, const char* member) {
    return a.global("A2AStreamEventType").attr(rt::name(member));
}

// a is b
inline bool same(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }

// dict.get(key) for any object with a get method; a real dictionary is read
// directly.
inline py::object get_or_none(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
    }
    return mapping.attr("get")(key);
}
inline py::object get_or_none(py::handle mapping, const char* key) { return get_or_none(mapping, rt::name(key)); }

// dict.get(key, default)
inline py::object get_or(py::handle mapping, const char* key, py::handle default_value) {
    py::handle k = rt::name(key);
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), k.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v ? v : default_value.ptr());
    }
    return mapping.attr("get")(k, default_value);
}

// key in mapping
inline bool contains(py::handle mapping, py::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// a, b, c = triple, with the interpreter's unpacking errors.
struct Triple {
    py::object first, second, third;
};
inline Triple unpack_triple(py::handle value) {
    if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 3) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 1)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 2))};
    }
    // Any other iterable: as many items as it has, up to one too many.
    py::list items;
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            rt::raise(PyExc_TypeError,
                      "cannot unpack non-iterable " + std::string(Py_TYPE(value.ptr())->tp_name) + " object");
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    while (PyList_GET_SIZE(items.ptr()) < 4) {
        PyObject* item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items.append(py::reinterpret_steal<py::object>(item));
    }
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    if (n < 3) rt::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
    if (n > 3) rt::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    return {items[0], items[1], items[2]};
}

// logger.<level>(message, *args, exc_info=error) for a warning or error that
// carries the exception's traceback.
inline void log_with_traceback(const rt::Args& a, const char* level, const char* message,
                               const py::error_already_set& e) {
    a.global("logger").attr(rt::name(level))(py::str(message), e.value(), py::arg("exc_info") = e.value());
}

}  // namespace vesk_agents::agent::base_langgraph_agent
