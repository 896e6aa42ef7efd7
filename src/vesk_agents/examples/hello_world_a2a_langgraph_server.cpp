// The LangGraphAgent weather agent on an OpenAI chat model, served over A2A.
#include "a2a_weather_server.hpp"

namespace {

// The names are looked up in the module when the agent is built, not when the module is compiled,
// so ChatOpenAI, weather_tool, LangGraphAgent and SERVER_AGENT_NAME must all be bound by then.
py::object build_agent(const rt::Args& a) {
    py::object llm = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("temperature") = 0,
                                            py::arg("streaming") = true);
    py::list tools;
    tools.append(a.global("weather_tool"));
    return a.global("LangGraphAgent")(py::arg("name") = a.global("SERVER_AGENT_NAME"),
                                      py::arg("instruction") = examples::kWeatherInstructionOneLine,
                                      py::arg("model") = llm, py::arg("tools") = tools);
}

// The fields are given by position, so their order must follow A2AServer. The object stays at
// namespace scope because body passes it as a template argument, which a local variable could not
// be.
const examples::A2AServer kServer{
    "Example A2A server for a LangGraphAgent Weather Service.\n\n"
    "Serves a LangGraphAgent with the weather tool over A2A. Start it with\n"
    "`python -m vesk_agents.examples.hello_world_a2a_langgraph_server`; it listens on\n"
    "localhost, port 8001 by default.",
    "WeatherAgent",
    8001,
    "Runs the LangGraph Weather A2A server.",
    "A weather agent that provides weather information for cities.",
    {examples::kWeatherSkill},
    {"weather"},
    build_agent};

void body(rt::Scope& m) {
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    // The tool is imported as weather_tool_langchain but bound as weather_tool, the name
    // build_agent asks for.
    m.set("weather_tool", rt::import_from("vesk_agents.examples.tools", "weather_tool_langchain"));
    examples::a2a_server_module<kServer>(m);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_server", body);
