// The parts of the served A2A application that to_a2a builds: the request
// handler over the SDK's DefaultRequestHandler and the JSON-RPC application
// over the SDK's Starlette application.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace vesk_agents::a2a::server::served_app {

// _RequestHandler: message/send (blocking or not), message/stream, tasks/get
// and tasks/cancel, one run per task at a time, with every request's clean-up
// kept out of the client's reach.
void define_request_handler(rt::Scope& m);
// _A2AApplication: JSON-RPC 2.0 request checks before the SDK's dispatch.
void define_application(rt::Scope& m);

// The message of every -32603 reply to an unexpected failure: the failure
// itself (an exception's text, a database's statement and parameters) goes
// to the server's log under the request's id, never to the client.
inline constexpr const char* kInternalErrorText =
    "The server could not complete the request; try again. Its log holds the cause under this request's id.";

// The key of a request's id in its ServerCallContext's state, set by the
// application for the request handler's log lines.
inline constexpr const char* kRequestIdKey = "vesk_request_id";

// A final state of A2A (completed, canceled, failed, rejected, ...).
inline bool is_terminal(rt::Args& a, py::handle state) {
    return rt::contains(a.global("TERMINAL_TASK_STATES"), state);
}

// stored_task.cpp: the reads of the stored task by the requests of the
// request handler, which every process on the same store shares.
//
// The stored task when it is in a final state, else None.
rt::Coro stored_end(rt::Args a, py::object self, py::object task_id);
// The state an event ends its task in (a final state of a status update or
// a task), or None.
py::object final_state_of(rt::Args& a, py::handle event);
// The final status update that ends a request's stream with the stored end
// of its task.
py::object end_event(rt::Args& a, py::handle task);
// Cancels this process's run of a task as tasks/cancel cancels it (a run
// not begun never starts); nothing for a task no request here runs.
rt::Coro cancel_local_run(rt::Args a, py::object self, py::object task);
// Cancels this process's run of a task whose end another request stored (a
// logged cancel_local_run); nothing for a task no request here runs.
rt::Coro cancel_stored_elsewhere(rt::Args a, py::object self, py::object ended);
// Starts the request's watch of its stored task for an end stored by another
// process, when its store may be shared by one (_watch_stored_end).
void watch_stored_end(rt::Args& a, py::handle self, py::handle task_id);
// Stops the watch of the task's request, if it has one: a read in flight
// finishes, and its answer is dropped.
void stop_watching(py::handle self, py::handle task_id);
// Stops the watch of the task's request and waits for its read in flight,
// if any: the request settles only once its watch is over.
rt::Coro finish_watching(rt::Args a, py::object self, py::object task_id);
// The body of _watch_stored_end(self, task_id).
rt::Coro watch_stored_end_loop(rt::Args a);
// Cancels the runs of the task on the other request handlers that share
// this handler's store object.
rt::Coro cancel_runs_on_the_same_store(rt::Args a, py::object self, py::object ended);
// Stores one event of the task the request runs, unless the stored task has
// ended: answers (the event to hand to the client, the stored end or None).
rt::Coro store_event(rt::Args a, py::object self, py::object task_manager, py::object task_id, py::object event);
// Rethrows a request's failure; an unexpected one is logged under the
// request's id and becomes InternalError with kInternalErrorText.
[[noreturn]] void raise_failure(rt::Args& a, py::handle context, std::exception_ptr failure);
// Whether the event is one a task manager stores into the task.
bool is_task_event(rt::Args& a, py::handle event);

// The input modes of an agent card (its defaults, then each skill's), each
// media type once, in the order first listed: read once per request, so that
// checking a message's parts costs the parts times the distinct modes.
std::vector<std::string> card_input_modes(py::handle card);
// The reason a message part is refused by the card's input modes (as
// card_input_modes reads them), or an empty string when it is accepted.
std::string refused_part(const std::vector<std::string>& modes, py::handle part, std::size_t index);

}  // namespace vesk_agents::a2a::server::served_app
