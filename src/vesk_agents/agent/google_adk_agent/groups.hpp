// The operation groups of GoogleADKAgent, each in the file named after its
// group. google_adk_agent.cpp registers them into one class builder in the
// class's definition order; since that order interleaves the groups, a file
// may expose more than one define_* function.
#pragma once

#include "runtime/runtime.hpp"

// The closing paragraph of the docstrings of arun and arun_stream: the keyword
// arguments a turn reads (arun_a2a_stream names its own).
#define VESK_ADK_RUN_KEYWORDS_DOC                                                                    \
    "Keyword arguments read: session_id, the ADK session the turn runs in; user_id and app_name,\n" \
    "which override the agent's user id and application name."

namespace vesk_agents::agent::google_adk_agent {

// remote_agents.cpp: A2AToolInput, A2ATool and create_a2a_tool, defined in the
// module before the class.
void define_a2a_tool(rt::Scope& m);

// construction.cpp: __init__, _process_tool, _setup_tools and _load_agent.
void define_construction(rt::ClassBuilder& c);
// remote_agents.cpp: _register_mcp_tools.
void define_mcp_loading(rt::ClassBuilder& c);
// run_environment.cpp: _create_invocation_context and _prepare_run_environment.
void define_run_environment(rt::ClassBuilder& c);
// single_runs.cpp: _arun, run, the three event extractors and arun.
void define_single_runs(rt::ClassBuilder& c);
// text_stream.cpp: _process_adk_events and arun_stream.
void define_text_stream(rt::ClassBuilder& c);
// remote_agents.cpp: register_a2a_agents and add_mcp_server.
void define_registration(rt::ClassBuilder& c);
// a2a_stream.cpp: arun_a2a_stream, the event handlers and the authorisation probes.
void define_a2a_stream(rt::ClassBuilder& c);

// typing.Optional[t], for annotations.
inline py::object optional(py::handle t) { return rt::import("typing").attr("Optional")[t]; }

}  // namespace vesk_agents::agent::google_adk_agent
