// A LangGraphAgent without tools of its own that registers the A2A weather
// agent on port 8001 as a tool, answers one weather question through it and
// logs the answer.
#include "a2a_client_program.hpp"

namespace {

py::object main_impl(rt::Args& a) {
    py::object llm = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1");
    py::object assistant_agent = examples::langgraph_assistant(a, llm);
    examples::discover_and_register(a, assistant_agent, 8001);
    examples::run_and_log(a, assistant_agent);
    return py::none();
}

void body(rt::Scope& m) {
    examples::client_module(m, "LangGraphAgent", main_impl, {.chat_model = true, .logger = true});
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_client_agent", body);
