// A Google ADK agent that streams one weather task from the A2A server on
// port 8002 and logs its working updates and its answer.
#include "a2a_client_program.hpp"

namespace {

using rt::Args;

rt::Coro main_impl(Args a) {
    py::object agent = a.global("GoogleADKAgent")(
        py::arg("name") = "GoogleADKWeatherAgent", py::arg("instruction") = examples::kAssistantInstructionOneLine,
        py::arg("model") = "gemini-2.0-flash", py::arg("tools") = py::list(), py::arg("max_iterations") = 5);
    py::object cards = agent.attr("discover_agents")(examples::client_config(a, 8002));
    py::object result = co_await examples::stream_and_log(a.global("logger"), agent, cards, a.global("TaskState"), 8002);
    co_return result;
}

void body(rt::Scope& m) {
    m.set("__doc__", examples::streaming_client_doc("GoogleADKAgent"));
    m.set("asyncio", rt::import("asyncio"));
    m.from_import("a2a.types", {"TaskState"});
    m.from_import("vesk_agents.agent.google_adk_agent", {"GoogleADKAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(py::str(m.module_name())));
    m.def("main", {}, main_impl, examples::kStreamingClientMainDoc, py::none());
    examples::run_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_google_adk_client_streaming", body);
