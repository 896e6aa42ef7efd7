// A LangGraphAgent that sends one weather question to the A2A server on port
// 8001 and logs the whole result and the answer.
#include "a2a_client_program.hpp"

namespace {

py::object main_impl(rt::Args& a) {
    py::object llm = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1");
    examples::send_and_log(a, examples::langgraph_assistant(a, llm), 8001, "");
    return py::none();
}

void body(rt::Scope& m) {
    examples::client_module(m, "LangGraphAgent", main_impl, {.json = true, .chat_model = true, .logger = true});
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_client", body);
