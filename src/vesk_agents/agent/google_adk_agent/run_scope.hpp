// The `async with self._prepare_run_environment(...)` of every run operation,
// spelled out for C++ coroutines: they cannot await inside a catch handler,
// so a run records its failure, leaves the environment with it, and only then
// decides what the failure becomes.
//
//   py::tuple entered = co_await enter_run_environment(self, query, sid, uid, app, prefix);  // (exit, value)
//   std::exception_ptr failure;
//   try {
//       py::tuple env = run_values(entered[1]);  // runner, session id, user id, user content
//       py::object events = turn_events(env);
//       ... the run, then co_await rt::aclose(events) ...
//   } catch (...) { failure = rt::caught(); }
//   try {
//       if (rt::truthy(co_await rt::async_exit(entered[0], failure))) failure = nullptr;
//   } catch (...) { failure = rt::caught(); }
#pragma once

#include <exception>

#include "runtime/runtime.hpp"

namespace vesk_agents::agent::google_adk_agent {

// Calls self._prepare_run_environment(query, session_id_override=...,
// user_id_override=..., app_name_override=..., log_prefix=...) and enters it.
// Returns rt::async_enter's pair (exit, value): the manager's bound
// __aexit__ for rt::async_exit and what entering provided.
rt::Coro enter_run_environment(py::object self, py::object query, py::object session_id_override,
                               py::object user_id_override, py::object app_name_override, py::object log_prefix);

// The provided value as the tuple (runner, session id, user id, user content);
// a ValueError when it is not four values. Call it inside the block, so that
// the environment is left with that error as with any other.
py::tuple run_values(py::handle entered);

// runner.run_async(user_id=..., session_id=..., new_message=...) for the run
// values `env`, read through rt::own_context_stream: ADK's generators (the
// runner's, the agent's, the model call's, each with a span) are stepped in
// one context of their own and closed, innermost first, in that context when
// the run stops reading, wherever it stops or is closed. Close it with
// rt::aclose on every way out.
py::object turn_events(const py::tuple& env);

}  // namespace vesk_agents::agent::google_adk_agent
