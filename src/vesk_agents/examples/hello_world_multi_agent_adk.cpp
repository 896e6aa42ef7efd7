// An ADK coordinator delegating a weather question and a sum, one after the
// other, to its ADK sub-agents. A failed run is printed like an answer and
// the next query still runs; the program then ends with a failure status.
#include "multi_agent_program.hpp"

namespace {

using rt::Args;

// The strings fill MultiAgentTexts by position, so two swapped entries still compile. Adjacent
// literals join into one string: a comma added inside an instruction would end that field early
// and shift the later ones.
const examples::MultiAgentTexts kTexts = {
    "GoogleADKAgent",
    "get_weather",
    "sum_numbers",
    "WeatherAgent",
    "You are a weather expert. You must use the weather_tool to find weather information for a given city. "
    "Always include the city name in your response.",
    "MathAgent",
    "You are a math expert. You must use the sum_numbers tool to perform addition. The tool takes two integer "
    "arguments: 'a' and 'b'. For example, to add 5 and 7, you would call sum_numbers(a=5, b=7). Always state the "
    "numbers you're adding in your response.",
    "CoordinatorAgent",
    "You are a helpful assistant that coordinates between specialized agents.\n"
    "When asked about weather, delegate to WeatherAgent.\n"
    "When asked to do math, delegate to MathAgent.\n"
    "If asked multiple questions, break them down and handle each one separately.\n"
    "Always be concise and helpful in your responses.",
};

struct Query {
    const char* banner;
    const char* text;
    const char* label;
};

// Array order is run order. Each banner repeats its question by hand, so a changed question has to
// be edited in both places.
const Query kQueries[] = {
    {"\n--- Running query 1: What is the weather in Tokyo? ---", "What is the weather in Tokyo?", "Weather Response: "},
    {"\n--- Running query 2: What is 5 + 7? ---", "What is 5 + 7?", "Math Response: "},
};

rt::Coro multi_agent_example(Args a) {
    py::dict limit;
    limit["max_iterations"] = 3;
    py::object coordinator = examples::build_coordinator(a, kTexts, py::str("gemini-2.0-flash"), limit);
    bool failed = false;
    // One coordinator serves both queries, and each run is awaited to its end before the next
    // banner. An exception from arun leaves the loop, so only a failure that comes back as a
    // response lets the next query run.
    for (const Query& q : kQueries) {
        examples::print(q.banner);
        py::object response = co_await coordinator.attr("arun")(py::arg("query") = q.text);
        examples::print_answer(q.label, response);
        // Once set, the flag stays set: if the first response contains "error" and the second does
        // not, the second pass keeps true without searching its response.
        failed = failed || rt::contains(response, py::str("error"));
    }
    if (failed) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("asyncio", rt::import("asyncio"));
    m.set("nest_asyncio", rt::import("nest_asyncio"));
    // The names bound by these three imports are the same strings that open kTexts, so a renamed
    // tool or agent class has to change in both.
    m.from_import("vesk_agents.agent.google_adk_agent", {"GoogleADKAgent"});
    m.from_import("vesk_agents.examples.tools.adk_arithmetic_tools", {"sum_numbers"});
    m.from_import("vesk_agents.examples.tools.adk_weather_tool", {"get_weather"});
    // Patches asyncio so that a running event loop can be entered again, and does so before
    // run_when_main can start one.
    m.get("nest_asyncio").attr("apply")();
    m.def("multi_agent_example", {}, multi_agent_example,
          "Runs the coordinator with its two sub-agents on two questions.", py::none());
    examples::run_when_main(m, "multi_agent_example");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_multi_agent_adk", body);
