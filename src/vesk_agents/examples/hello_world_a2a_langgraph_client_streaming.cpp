// A LangGraphAgent that streams one weather task from the A2A server on port
// 8001 and logs its working updates and its answer.
#include "a2a_client_program.hpp"

namespace {

rt::Coro main_impl(rt::Args a) {
    py::object llm = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("streaming") = true);
    co_return co_await examples::stream_and_log(a, examples::langgraph_assistant(a, llm), 8001);
}

void body(rt::Scope& m) {
    examples::client_module(m, "LangGraphAgent", main_impl, {.task_state = true, .chat_model = true, .logger = true});
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_client_streaming", body);
