// A LangChainAgent on the model id "openai/gpt-4o" that sends one weather question to
// the A2A server on port 8001 and prints the answer.
#include "a2a_client_program.hpp"

namespace {

using rt::Args;

py::object main_impl(Args& a) {
    py::object assistant_agent = a.global("LangChainAgent")(
        py::arg("name") = "AssistantAgentLangChain", py::arg("instruction") = examples::kAssistantInstruction,
        py::arg("model") = "openai/gpt-4o");
    examples::send_and_print(a, assistant_agent, 8001);
    return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", examples::delegating_client_doc("LangChainAgent"));
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.def("main", {}, main_impl, examples::kClientMainDoc, py::none());
    examples::call_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langchain_client_lm_invoker", body);
