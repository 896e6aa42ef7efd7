// A Google ADK agent without tools of its own that registers the A2A weather
// agent on port 8002 as a tool, answers one weather question through it and
// logs the answer.
#include "a2a_client_program.hpp"

namespace {

using rt::Args;

py::object main_impl(Args& a) {
    py::object assistant_agent = a.global("GoogleADKAgent")(
        py::arg("name") = "GoogleAssistantAgent", py::arg("instruction") = examples::kAssistantInstructionOneLine,
        py::arg("model") = "gemini-2.0-flash", py::arg("tools") = py::list(), py::arg("max_iterations") = 5);
    examples::discover_and_register(a, assistant_agent, 8002);
    examples::run_and_log(a, assistant_agent);
    return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", examples::delegating_client_doc("GoogleADKAgent"));
    m.from_import("vesk_agents.agent.google_adk_agent", {"GoogleADKAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(py::str(m.module_name())));
    m.def("main", {}, main_impl, examples::kClientMainDoc, py::none());
    examples::call_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_google_adk_client_agent", body);
