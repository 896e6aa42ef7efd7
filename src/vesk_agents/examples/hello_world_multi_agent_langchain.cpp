// A LangChain coordinator on an OpenAI chat model delegating one two-part
// question to a weather and a math sub-agent. The agent names with blanks are
// made into valid tool names by the agent.
#include "multi_agent_program.hpp"

namespace {

using rt::Args;

const examples::MultiAgentTexts kTexts = {
    "LangChainAgent",
    "weather_tool",
    "add_numbers",
    "Weather Agent",
    "You are a weather expert. You must use the get_weather tool to find weather information.",
    "Math Agent",
    "You are a math expert. Use the 'add_numbers' tool to add two numbers.",
    "Coordinator Agent",
    "Delegate each query to suitable agent (Weather Agent or Math Agent) and combine their results.",
};

rt::Coro main_(Args a) {
    py::object model = examples::chat_model(a);
    py::object coordinator = examples::build_coordinator(a, kTexts, model);
    py::object response = co_await coordinator.attr("arun")(py::arg("query") = examples::kTwoPartQuery);
    examples::print_answer("Response: ", response);
    co_return py::none();
}

void body(rt::Scope& m) { examples::chat_model_coordinator_module(m, "LangChainAgent", main_); }

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_multi_agent_langchain", body);
