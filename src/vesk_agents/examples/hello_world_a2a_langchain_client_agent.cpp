// A LangChainAgent on an OpenAI chat model, without tools of its own, that
// registers the A2A weather agent on port 8001 as a tool, answers one weather
// question through it and prints the answer.
#include "a2a_client_program.hpp"

namespace {

py::object main_impl(rt::Args& a) {
    py::object assistant_agent = examples::langchain_assistant(a, examples::chat_model(a));
    examples::discover_and_register(a, assistant_agent, 8001);
    examples::print(assistant_agent.attr("run")(examples::kWeatherQuery)[py::str("output")]);
    return py::none();
}

void body(rt::Scope& m) {
    examples::client_module(m, "LangChainAgent", main_impl, {.chat_model = true});
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langchain_client_agent", body);
