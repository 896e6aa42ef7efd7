// The operation groups of BaseA2AExecutor, each in its own file, registered
// by base_executor.cpp into one class builder in the class's definition
// order, and the few helpers they share.
//
// Every operation reaches the others through attribute lookup on `self`, so
// that a concrete executor, a subclass or a test double that replaces one of
// them is the one called.
#pragma once

#include <functional>
#include <initializer_list>

#include "runtime/runtime.hpp"

namespace vesk_agents::a2a::server::base_executor {

// __init__, _remove_active_task, _apply_cumulative_time,
// _handle_initial_execute_checks, _extract_metadata, _update_status,
// _execute_agent_processing.
void define_lifecycle(rt::ClassBuilder& c);
// _handle_artifact_event, _is_duplicate_artifact, _create_a2a_artifact,
// _create_artifact_part, _send_artifact_to_client.
void define_artifact_delivery(rt::ClassBuilder& c);
// _send_content_as_artifact.
void define_answer_sender(rt::ClassBuilder& c);
// _handle_stream_event, _prepare_event_metadata.
void define_dispatch(rt::ClassBuilder& c);
// _process_event_artifacts.
void define_event_artifacts(rt::ClassBuilder& c);
// _handle_tool_call_event, _handle_tool_result_event.
void define_tool_handlers(rt::ClassBuilder& c);
// _handle_content_chunk_event, _handle_final_response_event.
void define_answer_handlers(rt::ClassBuilder& c);
// _handle_status_update_event, _handle_error_event,
// _extract_tool_result_status_message.
void define_notice_handlers(rt::ClassBuilder& c);
// execute (abstract) and cancel.
void define_execute_and_cancel(rt::ClassBuilder& c);

// The road that both concrete executors' `execute(self, context, event_queue)`
// take: the opening checks, then their own `_process_stream` built without
// starting it and run by `_execute_agent_processing`. The globals it reads
// are the calling module's.
rt::Coro execute_through_process_stream(rt::Args a);

// The frame of both concrete executors' `_process_stream(self, query,
// updater, task_id, context_id, event_queue, metadata)`: runs `reading` (its
// reading of the agent's stream). A cancellation is logged at info level as
// "<cancelled_prefix><task id> was cancelled." and passes on; an ordinary
// failure is logged at error level with the trace as "<failure_prefix><task
// id>: <error>", reported as the final failed status "Error during
// streaming: <error>" and raised again. Reads StatusUpdateParams, TaskState,
// new_agent_text_message and logger from the calling module.
rt::Coro read_reporting_failures(rt::Args a, rt::Coro reading, const char* cancelled_prefix,
                                 const char* failure_prefix);

// Reads the agent's stream `items` (its async iterator) in both executors'
// `_process_stream`: `on_item(item)` is awaited for every item, and a true
// result ends the reading. Left so, or ended by a failure or a cancellation,
// the stream is closed before that passes on, so that its clean-up runs now,
// on this task, rather than whenever it is collected (a stream read to its
// end has ended by itself).
rt::Coro read_stream(py::object items, std::function<rt::Coro(py::object)> on_item);

// The awaitable of `_handle_stream_event(chunk=..., updater=..., task_id=...,
// context_id=..., event_queue=..., metadata=...)` through `handle_stream_event`
// (the bound method), as both executors' stream loops hand an item on; the
// updater, ids and queue are those of their `_process_stream` arguments `a`.
py::object dispatch_stream_item(py::handle handle_stream_event, const rt::Args& a, py::handle chunk,
                                py::handle metadata);

// The body of both concrete executors' __init__(self, <parameter>): sets up
// the base's bookkeeping, then keeps the agent a[1] as `agent` when it is an
// instance of <module>.<class_name>, resolved at call time because the agent
// modules and the executor modules refer to each other; otherwise TypeError
// "Expected <parameter> to be <class_name>, got <type of the agent>".
py::object keep_served_agent(rt::Args& a, const char* module, const char* class_name, const char* parameter);

// Binds the names both executor modules' operations read at call time (and
// where tests patch them), and the module's logger.
void bind_executor_names(rt::Scope& m);

// Defines execute and _process_stream with their shared signatures.
void define_execute(rt::ClassBuilder& c);
void define_process_stream(rt::ClassBuilder& c, rt::Impl process_stream, const char* doc);

// Cancels an agent processing task unless it has ended or a cancellation of
// it is under way already: a run is cancelled once, however many cancel
// requests and dropped streams reach it.
void cancel_once(py::handle task);

// The per-task dictionaries, in the order in which they are made and cleared.
inline constexpr const char* kTaskDictionaries[] = {"_active_tasks", "_processed_artifacts", "_streaming_artifacts",
                                                    "_streaming_artifact_ids", "_task_start_times"};

// `key in container`.
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// mapping.get(key, default): a plain dictionary (every stream event is one)
// is read directly, any other mapping through its own `get`.
inline py::object get(py::handle mapping, py::handle key, py::handle default_value = py::none()) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(default_value);
    }
    return mapping.attr(rt::name("get"))(key, default_value);
}
inline py::object get(py::handle mapping, const char* key, py::handle default_value = py::none()) {
    return get(mapping, rt::name(key), default_value);
}

// target.update(source): a dictionary source is merged directly.
inline void update(const py::dict& target, py::handle source) {
    if (PyDict_Check(source.ptr())) {
        if (PyDict_Update(target.ptr(), source.ptr()) < 0) throw py::error_already_set();
    } else {
        target.attr(rt::name("update"))(source);
    }
}

// "".join(str(p) for p in parts): log lines and texts made of fixed pieces
// and values, as an f-string would write them.
inline py::str cat(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle part : parts) pieces.append(py::str(part));
    return py::str("").attr(rt::name("join"))(pieces);
}

// logger.isEnabledFor(DEBUG): debug lines are built only when they are written
// (they run for every request and every answer chunk).
inline bool debug_enabled(py::handle logger) { return rt::truthy(logger.attr(rt::name("isEnabledFor"))(10)); }

// The text of the error in flight: str(e).
inline py::str error_text(const py::error_already_set& e) { return py::str(e.value()); }

// The interpreter's type name of an object: type(obj).__name__.
inline py::object type_name(py::handle obj) {
    return py::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr(rt::name("__name__"));
}

}  // namespace vesk_agents::a2a::server::base_executor
