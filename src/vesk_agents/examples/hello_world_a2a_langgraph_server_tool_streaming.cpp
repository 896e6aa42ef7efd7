// A LangChainAgent whose one tool streams an internal time-and-weather agent,
// served over A2A on port 8003: the internal agent's tool events reach the
// client while the tool runs. A .env file is loaded when the module is
// imported, so model keys and the internal agent's model may come from it.
#include "a2a_server_program.hpp"

namespace {

// The per-call configuration of the streaming tool, a fresh dictionary for
// every agent.
py::dict tool_configs() {
    py::dict format;
    format["time_format"] = "%d-%m-%Y %H:%M:%S";
    py::dict configs;
    configs["langgraph_streaming_tool"] = format;
    return configs;
}

py::object build_agent(const rt::Args& a) {
    py::object streaming_tool = a.global("LangGraphStreamingTool")();
    py::list tools;
    tools.append(streaming_tool);
    return a.global("LangChainAgent")(
        py::arg("name") = a.global("SERVER_AGENT_NAME"),
        py::arg("instruction") =
            "You are a helpful time and weather assistant.\n\n"
            "You can provide current time information and weather forecasts.\n\n"
            "You have access to a specialized LangGraph agent that can:\n"
            "- Get the current time and date in various formats\n"
            "- Provide weather information for specific cities (Jakarta, Singapore, Tokyo, London, New York)\n"
            "- Handle combined time and weather queries\n\n"
            "When given a task:\n"
            "1. Use the langgraph_streaming_tool to execute time and weather queries\n"
            "2. Be specific about what information is requested\n"
            "3. Provide clear, formatted responses about the time or weather information\n"
            "4. For weather queries, specify the city name clearly\n\n"
            "Always use the agent wrapper tool for time and weather requests. Format your responses clearly and "
            "professionally.",
        py::arg("model") = "openai/gpt-4.1", py::arg("tools") = tools, py::arg("tool_configs") = tool_configs());
}

const examples::A2AServer kServer{
    "Example A2A server for a LangChainAgent with a streaming tool.\n\n"
    "Serves a LangChainAgent whose tool wraps an internal time-and-weather agent;\n"
    "the internal agent's tool events stream to the client while the tool runs.\n"
    "Start it with\n"
    "`python -m vesk_agents.examples.hello_world_a2a_langgraph_server_tool_streaming`;\n"
    "it listens on localhost, port 8003 by default, and reads a .env file at import.",
    "TimeWeatherAgentLangGraph",
    8003,
    "Runs the LangGraph Agent Wrapper A2A server.",
    "A time and weather agent that can provide current time information and weather data for specific cities",
    {{"time_queries",
      "Time Information",
      "Provides current time and date information in various formats.",
      {"What time is it now?", "Get the current date and time", "Show me the time in ISO format",
       "What's the current timestamp?"},
      {"time", "date", "timestamp"}},
     {"weather_info",
      "Weather Information",
      "Provides weather information for specific cities.",
      {"What's the weather in Jakarta?", "Weather in Tokyo and Singapore", "Check weather for New York",
       "Get weather for London"},
      {"weather", "city", "location"}},
     {"combined_queries",
      "Time and Weather Combined",
      "Handles queries that combine both time and weather information.",
      {"What time is it and what's the weather in Jakarta?", "Current time and weather in Tokyo",
       "Tell me the time and weather for Singapore"},
      {"time", "weather", "combined"}}},
    {"time", "weather", "assistant"},
    build_agent};

// load_dotenv() with its defaults (variables already set are kept). The file
// is looked for from the working directory up, since a compiled module has no
// source directory to start from.
void load_env(rt::Scope& m) {
    py::object dotenv = rt::import("dotenv");
    m.get("load_dotenv")(dotenv.attr("find_dotenv")(py::arg("usecwd") = true));
}

void body(rt::Scope& m) {
    m.from_import("dotenv", {"load_dotenv"});
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.examples.tools.langgraph_streaming_tool", {"LangGraphStreamingTool"});
    examples::a2a_server_module<kServer>(m, load_env);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_server_tool_streaming", body);
