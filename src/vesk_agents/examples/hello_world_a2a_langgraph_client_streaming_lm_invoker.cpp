// A LangChainAgent on the model id "openai/gpt-4.1" that streams one weather task from
// the A2A server on port 8001 and prints every chunk's content.
#include "a2a_client_program.hpp"

namespace {

rt::Coro main_impl(rt::Args a) {
    co_return co_await examples::stream_and_print(a, examples::langchain_assistant(a, py::str("openai/gpt-4.1")), 8001);
}

void body(rt::Scope& m) {
    examples::client_module(m, "LangChainAgent", main_impl);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_client_streaming_lm_invoker", body);
