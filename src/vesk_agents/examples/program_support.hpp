// What the example programs share: printing through the process's current
// standard streams, running the entry operation when started as the main
// program, writing an agent's stream as it arrives, and ending with a failure
// status when a run failed (a failure is never reported as success).
#pragma once

#include <string_view>

#include "runtime/runtime.hpp"

namespace examples {

inline constexpr const char* kSumQuery =
    "What is the sum of 23 and 47? And then add 10 to that, then add 5 more.";
inline constexpr const char* kMcpQuery = "What's the weather forecast for monday?";
// The module text of the two programs on the connector platform's tools.
inline constexpr const char* kZuvoProgramDoc =
    "Minimal LangGraph agent with zuvo support example demonstrating asynchronous run.";
inline constexpr const char* kAddTwoInstruction =
    "You are a helpful assistant that can add two numbers using the add_numbers tool.";

// A new list holding the module global `name` (a program's one tool).
inline py::list tool_list(const rt::Args& a, const char* name) {
    py::list tools;
    tools.append(a.global(name));
    return tools;
}

// The OpenAI chat model of the graph-agent programs.
inline py::object chat_model(const rt::Args& a) {
    return a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("temperature") = 0);
}

// The calculators of the single-agent programs: an agent of `agent_class` (a
// module global) `name` with the module global add_numbers on the chat model;
// an ADK agent `name` on Gemini with the module global `tool` and at most
// five iterations.
inline py::object graph_calculator(const rt::Args& a, const char* agent_class, const char* name,
                                   const char* instruction) {
    py::object model = chat_model(a);
    return a.global(agent_class)(py::arg("name") = name, py::arg("instruction") = instruction,
                                 py::arg("model") = model, py::arg("tools") = tool_list(a, "add_numbers"));
}
inline py::object adk_calculator(const rt::Args& a, const char* name, const char* instruction, const char* tool) {
    return a.global("GoogleADKAgent")(py::arg("name") = name, py::arg("instruction") = instruction,
                                      py::arg("model") = "gemini-2.0-flash", py::arg("tools") = tool_list(a, tool),
                                      py::arg("max_iterations") = 5);
}

// The streaming calculator of the LangChainAgent stream programs, on `model`
// (a chat model or a model id).
inline py::object streaming_calculator(const rt::Args& a, py::handle model) {
    return a.global("LangChainAgent")(
        py::arg("name") = "LangChainStreamingCalculator",
        py::arg("instruction") = "You are a helpful calculator assistant that can add numbers. When asked to add "
                                 "numbers, use the add_numbers tool. Explain your steps clearly for streaming "
                                 "demonstration.",
        py::arg("model") = model, py::arg("tools") = tool_list(a, "add_numbers"));
}

// print(value): sys.stdout is looked up on each call, so a caller that
// redirects standard output captures what a program prints.
inline void print(py::handle value) { rt::import("builtins").attr("print")(value); }
// The pieces of one printed line (joined outside coroutine frames, where
// GCC 12 warns wrongly about std::string concatenation).
inline void print(const char* a, const char* b = "", const char* c = "", const char* d = "") {
    print(py::str(std::string(a) + b + c + d));
}

// The opening banner: the agent, the query, an empty line and what runs.
inline void print_banner(py::handle agent_name, py::handle query, py::handle running) {
    print(py::str("--- Agent: {} ---").format(agent_name));
    print(py::str("Query: {}").format(query));
    print(py::str("\n{}").format(running));
}
inline void print_banner(py::handle agent_name, py::handle query, const char* running) {
    print_banner(agent_name, query, py::str(running));
}

// "[arun] Final Response: " and the text of a result's output.
inline void print_final_response(py::handle response) {
    print(py::str("[arun] Final Response: {}").format(response[py::str("output")]));
}

// A stream chunk: written as it is, with nothing after it, and flushed at once.
inline void write_chunk(py::handle text) {
    py::object out = rt::import("sys").attr("stdout");
    out.attr("write")(text);
    out.attr("flush")();
}

// Awaits `awaitable` as a Python `try` around that one await does: returns
// (its result, None), or (None, the error) when it raised an ordinary error;
// an interrupt or a system exit passes through.
inline rt::Coro awaited_or_error(py::object awaitable) {
    py::object error = py::none();
    try {
        py::object result = co_await std::move(awaitable);
        co_return py::make_tuple(result, py::none());
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        error = e.value();
    }
    co_return py::make_tuple(py::none(), error);
}

// An error the program's own output does not show goes to standard error.
inline void report_error(py::handle text) {
    rt::import("builtins").attr("print")(text, py::arg("file") = rt::import("sys").attr("stderr"));
}

// Ends the program with exit status 1, after everything it has printed.
[[noreturn]] inline void exit_failed() { rt::raise(py::handle(PyExc_SystemExit)(1)); }

// The main-program guard: runs `entry()` to completion on a new event loop.
inline void run_when_main(rt::Scope& m, const char* entry) {
    if (m.module_name() != "__main__") return;
    rt::import("asyncio").attr("run")(m.get(entry)());
}

// Binds a program's entry `name`, a coroutine function without parameters
// returning None, and runs it when the module is the main program.
inline void async_entry(rt::Scope& m, const char* name, rt::CoroImpl impl, const char* doc) {
    m.def(name, {}, impl, doc, py::none());
    run_when_main(m, name);
}

// Binds `agent_class` from the package module that holds it.
inline void import_agent_class(rt::Scope& m, const char* agent_class) {
    bool adk = std::string_view(agent_class) == "GoogleADKAgent";
    m.from_import(adk ? "vesk_agents.agent.google_adk_agent" : "vesk_agents.agent", {agent_class});
}

// The opening names of an asynchronous program: its text, asyncio, ChatOpenAI
// when it builds a chat model, and its agent class.
inline void program_imports(rt::Scope& m, const char* doc, const char* agent_class, bool chat_model) {
    m.set("__doc__", py::str(doc));
    m.set("asyncio", rt::import("asyncio"));
    if (chat_model) m.from_import("langchain_openai", {"ChatOpenAI"});
    import_agent_class(m, agent_class);
}

// load_dotenv(override=True) of the module's `dotenv`: the values of a .env
// file replace environment variables of the same name. The file is looked for
// from the working directory up, since a compiled module has no source
// directory to start from.
inline void load_env_overriding(rt::Scope& m) {
    py::object dotenv = m.get("dotenv");
    dotenv.attr("load_dotenv")(dotenv.attr("find_dotenv")(py::arg("usecwd") = true), py::arg("override") = true);
}

// The ADK agent's stream reports a failure as its last chunk, a text with one
// of these beginnings.
inline bool is_adk_stream_error(py::handle chunk) {
    if (!PyUnicode_Check(chunk.ptr())) return false;
    for (const char* prefix :
         {"Error in streaming: ", "Error in streaming setup: ", "Unexpected error in arun_stream setup: "}) {
        if (rt::truthy(chunk.attr("startswith")(prefix))) return true;
    }
    return false;
}

// Writes every chunk of an ADK agent's text stream as it arrives; true when
// the stream ended with its failure chunk.
inline rt::Coro write_adk_stream(py::object stream) {
    py::object last = py::none();
    for (;;) {
        py::object chunk = co_await rt::anext(stream);
        if (chunk.is(rt::exhausted())) break;
        write_chunk(chunk);
        last = chunk;
    }
    co_return py::bool_(is_adk_stream_error(last));
}

// Writes the text chunks of a graph agent's output stream as they arrive and
// collects them; with `final_state_notice` (a text, else None) a dictionary
// holding "messages" prints that notice as a line. Other chunks print nothing;
// the stream's failure record ({"error": ...}) is reported on standard error.
// Returns (collected text, whether the stream failed).
inline rt::Coro write_text_stream(py::object stream, py::object final_state_notice) {
    std::string collected;
    bool failed = false;
    for (;;) {
        py::object chunk = co_await rt::anext(stream);
        if (chunk.is(rt::exhausted())) break;
        if (PyUnicode_Check(chunk.ptr())) {
            write_chunk(chunk);
            collected += rt::text(chunk);
        } else if (PyDict_Check(chunk.ptr())) {
            if (!final_state_notice.is_none() && rt::contains(chunk, py::str("messages"))) {
                print(final_state_notice);
            } else if (rt::contains(chunk, py::str("error"))) {
                report_error(chunk[py::str("error")]);
                failed = true;
            }
        }
    }
    co_return py::make_tuple(py::str(collected), py::bool_(failed));
}

// The names of the streaming-calculator programs: their text, asyncio, then
// ChatOpenAI on a chat model, or on a model id the values of a .env file
// (where its key may be), LangChainAgent and add_numbers; and the text of
// their entry.
inline constexpr const char* kStreamingCalculatorEntryDoc =
    "Demonstrates the LangChainAgent's arun_stream method with async execution.";
inline void streaming_calculator_imports(rt::Scope& m, bool chat_model) {
    m.set("__doc__", py::str("Minimal LangChain agent example demonstrating streaming capabilities."));
    m.set("asyncio", rt::import("asyncio"));
    if (chat_model) {
        m.from_import("langchain_openai", {"ChatOpenAI"});
    } else {
        m.set("dotenv", rt::import("dotenv"));
    }
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.examples.tools.langchain_arithmetic_tools", {"add_numbers"});
    if (!chat_model) load_env_overriding(m);
}

// Streams `agent`'s answer to the sum question, writing its text as
// `write_text_stream` does; a failed stream ends the program with a failure
// status.
inline rt::Coro write_sum_answer(py::object agent) {
    py::object stream = agent.attr("arun_stream")(py::arg("query") = kSumQuery);
    py::tuple outcome = co_await write_text_stream(stream, py::none());
    if (rt::truthy(outcome[1])) exit_failed();
    co_return py::none();
}

}  // namespace examples
