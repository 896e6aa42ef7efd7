// The Google ADK weather agent, served over A2A.
#include "a2a_weather_server.hpp"

namespace {

// Builds a Google ADK weather agent and describes the A2A server that offers it. kServer holds the
// card texts, the port and a pointer to build_agent; body imports the two names build_agent needs,
// then hands kServer to the shared server frame. build_agent looks its names up in the module when
// it is called, so the imports must have run by then.
py::object build_agent(const rt::Args& a) {
    py::list tools;
    tools.append(a.global("weather_tool"));
    return a.global("GoogleADKAgent")(py::arg("model") = "gemini-2.0-flash",
                                      py::arg("name") = a.global("SERVER_AGENT_NAME"),
                                      py::arg("description") =
                                          "A weather agent that provides weather information for cities.",
                                      py::arg("instruction") = examples::kWeatherInstruction,
                                      py::arg("tools") = tools);
}

const examples::A2AServer kServer{
    "Example A2A server for a Google ADK Weather Service.\n\n"
    "Serves a GoogleADKAgent with the weather tool over A2A. Start it with\n"
    "`python -m vesk_agents.examples.hello_world_a2a_google_adk_server`; it listens on\n"
    "localhost, port 8002 by default.",
    "GoogleADKWeatherAgent",
    8002,
    "Runs the Google ADK Weather A2A server.",
    "A weather agent based on Google ADK that provides weather information for cities.",
    {examples::kWeatherSkill},
    {"weather"},
    build_agent};

void body(rt::Scope& m) {
    m.from_import("vesk_agents.agent.google_adk_agent", {"GoogleADKAgent"});
    // Binds the ADK weather_tool; the LangChainAgent servers bind a different tool under the same
    // name, so the module path decides which one build_agent gets.
    m.from_import("vesk_agents.examples.tools.adk_weather_tool", {"weather_tool"});
    examples::a2a_server_module<kServer>(m);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_google_adk_server", body);
