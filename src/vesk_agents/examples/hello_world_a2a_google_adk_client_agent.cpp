// A Google ADK agent without tools of its own that registers the A2A weather
// agent on port 8002 as a tool, answers one weather question through it and
// logs the answer.
#include "a2a_client_program.hpp"

namespace {

py::object main_impl(rt::Args& a) {
    py::object assistant_agent = examples::adk_assistant(a, "GoogleAssistantAgent");
    examples::discover_and_register(a, assistant_agent, 8002);
    examples::run_and_log(a, assistant_agent);
    return py::none();
}

void body(rt::Scope& m) {
    examples::client_module(m, "GoogleADKAgent", main_impl, {.logger = true});
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_google_adk_client_agent", body);
