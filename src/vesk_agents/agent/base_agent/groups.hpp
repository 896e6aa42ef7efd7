// The operation groups of BaseAgent, each in its own file, registered by
// base_agent.cpp into one class builder in the class's definition order.
#pragma once

#include "runtime/runtime.hpp"

namespace vesk_agents::agent::base_agent {

// __init__, get_name_preprocessor, model_provider, the provider detection and
// _process_config.
void define_construction(rt::ClassBuilder& c);
// Credentials, retry settings, the invoker configuration and the model step.
void define_model(rt::ClassBuilder& c);
// to_a2a.
void define_a2a_app(rt::ClassBuilder& c);
// discover_agents and the three operations that talk to remote agents.
void define_remote(rt::ClassBuilder& c);
// format_agent_description and add_mcp_server.
void define_card_and_mcp(rt::ClassBuilder& c);

// typing.Optional[t], for annotations.
inline py::object optional(py::handle t) { return rt::import("typing").attr("Optional")[t]; }

}  // namespace vesk_agents::agent::base_agent
