// A LangGraphAgent that streams one weather task from the A2A server on port
// 8001 and logs its working updates and its answer.
#include "a2a_client_program.hpp"

namespace {

using rt::Args;

rt::Coro main_impl(Args a) {
    py::object llm = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("streaming") = true);
    py::object agent = a.global("LangGraphAgent")(py::arg("name") = "AssistantAgent",
                                                  py::arg("instruction") = examples::kAssistantInstruction,
                                                  py::arg("model") = llm, py::arg("tools") = py::list());
    py::object cards = agent.attr("discover_agents")(examples::client_config(a, 8001));
    py::object result = co_await examples::stream_and_log(a.global("logger"), agent, cards, a.global("TaskState"), 8001);
    co_return result;
}

void body(rt::Scope& m) {
    m.set("__doc__", examples::streaming_client_doc("LangGraphAgent"));
    m.set("asyncio", rt::import("asyncio"));
    m.from_import("a2a.types", {"TaskState"});
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(py::str(m.module_name())));
    m.def("main", {}, main_impl, examples::kStreamingClientMainDoc, py::none());
    examples::run_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_client_streaming", body);
