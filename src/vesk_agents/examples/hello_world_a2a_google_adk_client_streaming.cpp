// A Google ADK agent that streams one weather task from the A2A server on
// port 8002 and logs its working updates and its answer.
#include "a2a_client_program.hpp"

namespace {

rt::Coro main_impl(rt::Args a) {
    co_return co_await examples::stream_and_log(a, examples::adk_assistant(a, "GoogleADKWeatherAgent"), 8002);
}

void body(rt::Scope& m) {
    examples::client_module(m, "GoogleADKAgent", main_impl, {.task_state = true, .logger = true});
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_google_adk_client_streaming", body);
