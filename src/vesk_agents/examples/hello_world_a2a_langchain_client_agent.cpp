// A LangChainAgent on an OpenAI chat model, without tools of its own, that
// registers the A2A weather agent on port 8001 as a tool, answers one weather
// question through it and prints the answer.
#include "a2a_client_program.hpp"

namespace {

using rt::Args;

py::object main_impl(Args& a) {
    py::object assistant_agent = a.global("LangChainAgent")(
        py::arg("name") = "AssistantAgentLangChain", py::arg("instruction") = examples::kAssistantInstruction,
        py::arg("model") = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("temperature") = 0));
    examples::discover_and_register(a, assistant_agent, 8001);
    examples::print(assistant_agent.attr("run")(examples::kWeatherQuery)[py::str("output")]);
    return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", examples::delegating_client_doc("LangChainAgent"));
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.def("main", {}, main_impl, examples::kClientMainDoc, py::none());
    examples::call_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langchain_client_agent", body);
