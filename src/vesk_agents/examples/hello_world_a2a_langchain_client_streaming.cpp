// A LangChainAgent on an OpenAI chat model that streams one weather task from
// the A2A server on port 8001 and prints every chunk's content.
#include "a2a_client_program.hpp"

namespace {

using rt::Args;

rt::Coro main_impl(Args a) {
    py::object agent = a.global("LangChainAgent")(
        py::arg("name") = "AssistantAgentLangChain", py::arg("instruction") = examples::kAssistantInstruction,
        py::arg("model") = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("streaming") = true,
                                                     py::arg("temperature") = 0));
    py::object cards = agent.attr("discover_agents")(examples::client_config(a, 8001));
    co_await examples::stream_and_print(agent, cards, 8001);
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", examples::streaming_client_doc("LangChainAgent"));
    m.set("asyncio", rt::import("asyncio"));
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.def("main", {}, main_impl, examples::kStreamingClientMainDoc, py::none());
    examples::run_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langchain_client_streaming", body);
