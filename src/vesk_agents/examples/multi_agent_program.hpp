// What the local multi-agent programs share: a weather and a math sub-agent,
// each with one tool, and a coordinator that delegates to them, built with
// one agent class on one model (an object or a model id); and the printing
// of an answer.
#pragma once

#include "program_support.hpp"

namespace examples {

inline constexpr const char* kTwoPartQuery = "What is the weather in Tokyo and what is 5 + 7?";

struct MultiAgentTexts {
    const char* agent_class;  // module global holding the agent class
    const char* weather_tool;
    const char* math_tool;
    const char* weather_name;
    const char* weather_instruction;
    const char* math_name;
    const char* math_instruction;
    const char* coordinator_name;
    const char* coordinator_instruction;
};

// The coordinator, with the weather agent first and the math agent second in
// its `agents`, and no tools of its own. `extra` is added to every
// constructor call (the ADK programs' iteration limit).
inline py::object build_coordinator(const rt::Args& a, const MultiAgentTexts& t, py::handle model,
                                    py::dict extra = py::dict()) {
    py::object cls = a.global(t.agent_class);
    auto make = [&](const char* name, const char* instruction, const char* key, py::list members) {
        py::dict kwargs;
        kwargs["name"] = name;
        kwargs["instruction"] = instruction;
        kwargs["model"] = model;
        kwargs[key] = members;
        for (auto item : extra) kwargs[item.first] = item.second;
        return cls(**kwargs);
    };
    py::object weather = make(t.weather_name, t.weather_instruction, "tools", tool_list(a, t.weather_tool));
    py::object math = make(t.math_name, t.math_instruction, "tools", tool_list(a, t.math_tool));
    py::list members;
    members.append(weather);
    members.append(math);
    return make(t.coordinator_name, t.coordinator_instruction, "agents", members);
}

// "<label>" followed by the text form of the result's "output" ("None" when
// the result has none).
inline void print_answer(const char* label, py::handle response) {
    print(py::str(label) + py::str(response.attr("get")("output")));
}

}  // namespace examples

namespace examples {

// The names and instructions of both LangGraph programs.
inline const MultiAgentTexts kGraphMultiAgentTexts = {
    "LangGraphAgent",
    "weather_tool",
    "add_numbers",
    "WeatherAgent",
    "You are a weather expert. You must use the get_weather tool to find weather information.",
    "MathAgent",
    "You are a math expert. You must use the 'add_numbers' tool to perform addition. The tool takes two integer "
    "arguments: 'a' and 'b'.\nFor example, to add 5 and 7, you would call add_numbers(a=5, b=7).",
    "CoordinatorAgent",
    "You are a coordinator agent. Your primary role is to delegate tasks to specialized agents. Based on the "
    "user's query, decide which agent (WeatherAgent or MathAgent) is best suited. If a query involves multiple "
    "aspects, delegate accordingly. Synthesize their responses.",
};

// What both LangGraph programs do once their agents are built: announce
// them, then ask the two-part question and print the answer.
inline rt::Coro ask_graph_coordinator(py::object coordinator) {
    print("--- Agents Initialized ---");
    print("\n--- Running query: ", kTwoPartQuery, " ---");
    py::object response = co_await coordinator.attr("arun")(py::arg("query") = kTwoPartQuery);
    print_answer("Response: ", response);
    co_return py::none();
}

// The imports of the graph programs' tools: the weather tool bound as
// `weather_tool`, and `add_numbers`.
inline void import_graph_tools(rt::Scope& m) {
    m.set("weather_tool", rt::import_from("vesk_agents.examples.tools", "weather_tool_langchain"));
    m.from_import("vesk_agents.examples.tools.langchain_arithmetic_tools", {"add_numbers"});
}

// The entry `main` of the graph programs, run when the module is the main
// program.
inline void coordinator_entry(rt::Scope& m, rt::CoroImpl main) {
    async_entry(m, "main", main, "Runs the coordinator with its two sub-agents on one question.");
}

// The whole module of a graph program on an OpenAI chat model: asyncio,
// ChatOpenAI, `agent_class`, the tools and the entry.
inline void chat_model_coordinator_module(rt::Scope& m, const char* agent_class, rt::CoroImpl main) {
    m.set("asyncio", rt::import("asyncio"));
    m.from_import("langchain_openai", {"ChatOpenAI"});
    import_agent_class(m, agent_class);
    import_graph_tools(m);
    coordinator_entry(m, main);
}

}  // namespace examples
