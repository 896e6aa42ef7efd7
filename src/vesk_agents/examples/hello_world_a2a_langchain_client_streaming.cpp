// A LangChainAgent on an OpenAI chat model that streams one weather task from
// the A2A server on port 8001 and prints every chunk's content.
#include "a2a_client_program.hpp"

namespace {

rt::Coro main_impl(rt::Args a) {
    py::object llm = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("streaming") = true,
                                            py::arg("temperature") = 0);
    co_return co_await examples::stream_and_print(a, examples::langchain_assistant(a, llm), 8001);
}

void body(rt::Scope& m) {
    examples::client_module(m, "LangChainAgent", main_impl, {.chat_model = true});
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langchain_client_streaming", body);
