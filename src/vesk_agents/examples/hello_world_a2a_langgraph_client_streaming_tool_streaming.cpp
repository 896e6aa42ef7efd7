// Lists the time-and-weather agents on port 8003 and streams one task from
// the first, printing every chunk whole; a failure prints hints on what to
// check and ends the program with a failure status.
#include "a2a_client_program.hpp"

namespace {

using rt::Args;

// One constant feeds both the discovery configuration in main_impl and the address printed by
// query when no agent answers, so the hint names the port that was actually tried.
constexpr int kPort = 8003;

// Takes the saved exception value, not the C++ exception: main_impl calls this after its handler
// has ended.
void print_error_hints(py::handle error) {
    examples::print(py::str("❌ Error during time & weather query: {}").format(error));
    examples::print("   Make sure:");
    examples::print("   1. The time & weather server is running "
                    "(python -m vesk_agents.examples.hello_world_a2a_langgraph_server_tool_streaming)");
    examples::print("   2. OPENAI_API_KEY is set in your environment");
}

// Every card with its number from 1, description and skill names.
void print_cards(py::handle cards) {
    examples::print(py::str("✅ Found {} time & weather agent(s)").format(py::len(cards)));
    int number = 0;
    for (py::handle card : cards) {
        // The number is raised before it is formatted, so the first card prints as "1." and the
        // second as "2.".
        examples::print(py::str("   {}. {}: {}").format(++number, card.attr("name"), card.attr("description")));
        py::list names = examples::skill_names(card);
        // A card without skills gets no "Skills:" line at all, and the loop goes on to the next
        // card.
        if (py::len(names) == 0) continue;
        examples::print(py::str("      Skills: {}").format(py::str(", ").attr("join")(names)));
    }
}

// Discovery, listing and the stream; true when the stream reported a failure.
rt::Coro query(py::object pprint, py::object agent, py::object config) {
    // Discovery is a plain blocking call, not awaited. If it raises, the error leaves this
    // coroutine and main_impl turns it into hints.
    py::object cards = agent.attr("discover_agents")(config);
    // An empty list is a failure without an exception: returning true makes main_impl end with a
    // failure status but skips print_error_hints. The check has to come before cards[0] is read
    // below.
    if (py::len(cards) == 0) {
        examples::print("❌ No time & weather agents found!");
        examples::print(py::str("   Make sure the agent server is running on {}").format(examples::discovery_address(kPort)));
        co_return py::bool_(true);
    }
    print_cards(cards);
    examples::print("📝 Task: what time is it and what is the weather in jakarta?");
    // Only the first card receives the task, however many print_cards has listed. The message
    // repeats the text announced in the line above, so change the two together.
    py::object stream = agent.attr("astream_to_agent")(
        py::arg("agent_card") = cards[py::int_(0)],
        py::arg("message") = "what time is it and what is the weather in jakarta?");
    py::object dashes = py::str("-") * py::int_(40);
    bool failed = false;
    for (;;) {
        py::object chunk = co_await rt::anext(stream);
        // The end of the stream is a sentinel object recognised by identity, so an empty or falsy
        // chunk does not end the loop.
        if (chunk.is(rt::exhausted())) break;
        examples::print(dashes);
        pprint(chunk);
        // Once a chunk has reported a failure the flag stays true, even if later chunks look fine.
        // The loop still reads to the end, so chunks after a failed one are printed too.
        failed = failed || examples::is_failed_result(chunk);
    }
    // This closing banner follows any stream that ends normally, also one with a failed chunk;
    // only an exception skips it.
    examples::print(py::str("\n{}").format(py::str("=") * py::int_(60)));
    examples::print("\n🎉 Time & Weather agent task finished!");
    co_return py::bool_(failed);
}

// Failure reaches the end by two routes: query returns true for an empty discovery or a failed
// chunk, or it raises and the error is kept for the hints. Both set `failed`, which is tested
// once, after all output.
rt::Coro main_impl(Args a) {
    examples::print("🚀 Starting Time & Weather Agent Client Demo");
    examples::print(py::str("=") * py::int_(60));
    py::object agent = a.global("LangChainAgent")(
        py::arg("name") = "TimeWeatherAssistantAgentLangChain",
        py::arg("instruction") = "You are a helpful assistant that can help with various tasks\n"
                                 "        by delegating to specialized agents. You have access to time and weather\n"
                                 "        agents that can provide current time information and weather data\n"
                                 "        for specific cities.\n\n"
                                 "        When users ask for time or weather-related tasks, delegate them to the\n"
                                 "        time/weather agent. Provide clear summaries of the results and help\n"
                                 "        interpret the information that's provided.",
        py::arg("model") = "openai/gpt-4o");
    py::object config = examples::client_config(a, kPort);
    examples::print("🔍 Discovering available time & weather agents...");
    bool failed = false;
    py::object error = py::none();
    try {
        failed = rt::truthy(co_await query(a.global("pprint"), agent, config));
    } catch (py::error_already_set& e) {
        // Errors outside Python's Exception class, such as KeyboardInterrupt and SystemExit, go on
        // to the caller without hints.
        if (!e.matches(PyExc_Exception)) throw;
        // The value is copied into a variable declared before the try, because `e` is gone once
        // the handler ends.
        error = e.value();
    }
    if (!error.is_none()) {
        print_error_hints(error);
        failed = true;
    }
    if (failed) examples::exit_failed();
    co_return py::none();
}

// The imports bind the names that main_impl looks up with a.global when it runs, so they have to
// be in place before the last statement can start main.
void body(rt::Scope& m) {
    m.set("__doc__",
          py::str("Example of a General Assistant LangChainAgent that delegates time and weather tasks to "
                  "specialized agents.\n\n"
                  "This example demonstrates:\n"
                  "1. Configuring A2A settings for a client agent to connect to time/weather services.\n"
                  "2. Creating a general assistant agent that can help with time and weather queries.\n"
                  "3. Delegating specific time and weather tasks to specialized agents via A2A with streaming.\n"
                  "4. Handling streaming responses from time and weather tasks.\n"
                  "5. Real-time display of time and weather information and agent thinking process.\n\n"
                  "The client requests the time/weather agent to get current time and weather forecast,\n"
                  "demonstrating streaming capabilities of the LangGraph agent wrapper.\n\n"
                  "To run this example:\n"
                  "1. First start the time/weather agent server:\n"
                  "   python -m vesk_agents.examples.hello_world_a2a_langgraph_server_tool_streaming --port 8003\n"
                  "2. Then run this client:\n"
                  "   python -m vesk_agents.examples.hello_world_a2a_langgraph_client_streaming_tool_streaming\n\n"
                  "Environment Variables Required:\n"
                  "    OPENAI_API_KEY: OpenAI API key for the LLM"));
    m.from_import("pprint", {"pprint"});
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.def("main", {}, main_impl,
          "Main function demonstrating the General Assistant agent with streaming A2A time/weather capabilities.",
          py::none());
    examples::run_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_client_streaming_tool_streaming", body);
