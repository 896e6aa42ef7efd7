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

// The reason a message part is refused by the agent card's input modes, or
// an empty string when the part is accepted.
std::string refused_part(py::handle card, py::handle part, std::size_t index);

}  // namespace vesk_agents::a2a::server::served_app
