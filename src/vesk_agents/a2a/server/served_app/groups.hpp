// The parts of the served A2A application that to_a2a builds: the request
// handler over the SDK's DefaultRequestHandler and the JSON-RPC application
// over the SDK's Starlette application.
#pragma once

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

// The reason a message part is refused by the agent card's input modes, or
// an empty string when the part is accepted.
std::string refused_part(py::handle card, py::handle part, std::size_t index);

}  // namespace vesk_agents::a2a::server::served_app
