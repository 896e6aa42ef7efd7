// The LangChainAgent weather agent on the model id "openai/gpt-4o", served over A2A.
#include "a2a_weather_server.hpp"

namespace {

// The model is handed over as a plain string id instead of a chat model object, which is why body
// imports no model class.
py::object build_agent(const rt::Args& a) {
    return examples::langchain_weather_agent(a, py::str("openai/gpt-4o"));
}

// Positional fields again: the name, port, descriptions, skills and tags must keep this order,
// with build_agent last as the callback that creates the agent.
const examples::A2AServer kServer{
    "Example A2A server for a LangChainAgent Weather Service.\n\n"
    "Serves a LangChainAgent on a model id with the weather tool over A2A.\n"
    "Start it with `python -m vesk_agents.examples.hello_world_a2a_langgraph_server_lm_invoker`;\n"
    "it listens on localhost, port 8001 by default.",
    "WeatherAgentLangChain",
    8001,
    "Runs the LangChain Weather A2A server.",
    "A weather agent that provides weather information for cities",
    {examples::kWeatherSkill},
    {"weather"},
    build_agent};

void body(rt::Scope& m) {
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    // Binds weather_tool in the module and has to run before the server setup below, which
    // receives build_agent through kServer.
    m.from_import("vesk_agents.examples.tools.langchain_weather_tool", {"weather_tool"});
    examples::a2a_server_module<kServer>(m);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_server_lm_invoker", body);
