// The LangChainAgent weather agent on an OpenAI chat model, served over A2A.
#include "a2a_weather_server.hpp"

namespace {

py::object build_agent(const rt::Args& a) {
    return examples::langchain_weather_agent(a, a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("temperature") = 0));
}

const examples::A2AServer kServer{
    "Example A2A server for a LangChainAgent Weather Service.\n\n"
    "Serves a LangChainAgent on an OpenAI chat model with the weather tool over A2A.\n"
    "Start it with `python -m vesk_agents.examples.hello_world_a2a_langchain_server`;\n"
    "it listens on localhost, port 8001 by default.",
    "Weather Agent LangChain",
    8001,
    "Runs the LangChain Weather A2A server.",
    "A weather agent that provides weather information for cities",
    {examples::kWeatherSkill},
    {"weather"},
    build_agent};

void body(rt::Scope& m) {
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.examples.tools.langchain_weather_tool", {"weather_tool"});
    examples::a2a_server_module<kServer>(m);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langchain_server", body);
