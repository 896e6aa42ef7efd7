// What the five example weather servers share: the one weather skill of their
// cards, the card's tag and the agents' instructions; and the whole frame of
// the LangChainAgent ones.
#pragma once

#include <string>
#include <utility>

#include "a2a_server_program.hpp"
#include "program_support.hpp"

namespace examples {

inline const A2ASkill kWeatherSkill{"weather",
                                    "Weather Lookup",
                                    "Provides current weather information for cities.",
                                    {"What's the weather in Tokyo?", "Get weather for London"},
                                    {"weather"}};

inline constexpr const char* kWeatherInstructionOneLine =
    "You are a weather agent that provides weather information for cities. Always use the weather_tool for "
    "looking up weather data. Format your responses clearly and professionally.";
inline constexpr const char* kWeatherInstruction =
    "You are a weather agent that provides weather information for cities.\n"
    "        Always use the weather_tool for looking up weather data. Format your responses clearly and "
    "professionally.";

// A LangChainAgent with instruction B, on `model`, with the LangChain weather tool.
inline py::object langchain_weather_agent(const rt::Args& a, py::handle model) {
    py::list tools;
    tools.append(a.global("weather_tool"));
    return a.global("LangChainAgent")(py::arg("name") = a.global("SERVER_AGENT_NAME"),
                                      py::arg("instruction") = kWeatherInstruction, py::arg("model") = model,
                                      py::arg("tools") = tools);
}

// The LangChainAgent weather servers: their cards and commands differ only in
// the agent's name and the module text.
inline A2AServer langchain_weather_server(std::string doc, const char* agent_name,
                                          py::object (*build_agent)(const rt::Args& a)) {
    return {std::move(doc),
            agent_name,
            8001,
            "Runs the LangChain Weather A2A server.",
            "A weather agent that provides weather information for cities",
            {kWeatherSkill},
            {"weather"},
            build_agent};
}

// The LangChainAgent weather server on the model id "openai/gpt-4o", whose
// text names the module that starts it.
inline A2AServer model_id_weather_server(const char* module) {
    std::string doc =
        "Example A2A server for a LangChainAgent Weather Service.\n\n"
        "Serves a LangChainAgent on a model id with the weather tool over A2A.\n"
        "Start it with `python -m ";
    doc.append(module).append("`;\nit listens on localhost, port 8001 by default.");
    return langchain_weather_server(std::move(doc), "WeatherAgentLangChain", [](const rt::Args& a) {
        return langchain_weather_agent(a, py::str("openai/gpt-4o"));
    });
}

// The module of a LangChainAgent weather server: ChatOpenAI when its model is
// a chat model, LangChainAgent, the LangChain weather tool and the frame.
template <const A2AServer& S>
void langchain_weather_server_module(rt::Scope& m, bool chat_model) {
    if (chat_model) m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.examples.tools.langchain_weather_tool", {"weather_tool"});
    a2a_server_module<S>(m);
}

}  // namespace examples
