// A Google ADK agent that sends one weather question to the A2A server on
// port 8002 and logs the whole result and the answer.
#include "a2a_client_program.hpp"

namespace {

py::object main_impl(rt::Args& a) {
    examples::send_and_log(a, examples::adk_assistant(a, "GoogleAssistantAgent"), 8002, "Q");
    return py::none();
}

void body(rt::Scope& m) {
    examples::client_module(m, "GoogleADKAgent", main_impl, {.json = true, .logger = true});
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_google_adk_client", body);
