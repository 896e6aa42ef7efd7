// A LangGraphAgent without tools of its own that registers the A2A weather
// agent on port 8001 as a tool, answers one weather question through it and
// logs the answer.
#include "a2a_client_program.hpp"

namespace {

using rt::Args;

py::object main_impl(Args& a) {
    py::object llm = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1");
    py::object assistant_agent =
        a.global("LangGraphAgent")(py::arg("name") = "AssistantAgent",
                                   py::arg("instruction") = examples::kAssistantInstruction,
                                   py::arg("model") = llm, py::arg("tools") = py::list());
    examples::discover_and_register(a, assistant_agent, 8001);
    examples::run_and_log(a, assistant_agent);
    return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", examples::delegating_client_doc("LangGraphAgent"));
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(py::str(m.module_name())));
    m.def("main", {}, main_impl, examples::kClientMainDoc, py::none());
    examples::call_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_client_agent", body);
