// What the five example weather servers share: the one weather skill of their
// cards, the card's tag and the agents' instructions.
#pragma once

#include "a2a_server_program.hpp"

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

}  // namespace examples
