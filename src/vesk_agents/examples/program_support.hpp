// What the example programs share: printing through the process's current
// standard streams, running the entry operation when started as the main
// program, writing an agent's stream as it arrives, and ending with a failure
// status when a run failed (a failure is never reported as success).
#pragma once

#include "runtime/runtime.hpp"

namespace examples {

inline constexpr const char* kSumQuery =
    "What is the sum of 23 and 47? And then add 10 to that, then add 5 more.";
inline constexpr const char* kMcpQuery = "What's the weather forecast for monday?";
inline constexpr const char* kAddTwoInstruction =
    "You are a helpful assistant that can add two numbers using the add_numbers tool.";

// A new list holding the module global `name` (a program's one tool).
inline py::list tool_list(const rt::Args& a, const char* name) {
    py::list tools;
    tools.append(a.global(name));
    return tools;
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

// load_dotenv(override=True) of the module's `dotenv`: the values of a .env
// file replace environment variables of the same name. The file is looked for
// from the working directory up, since a compiled module has no source
// directory to start from.
inline void load_env_overriding(rt::Scope& m) {
    py::object dotenv = m.get("dotenv");
    dotenv.attr("load_dotenv")(dotenv.attr("find_dotenv")(py::arg("usecwd") = true), py::arg("override") = true);
}

// The OpenAI chat model of the graph-agent programs.
inline py::object chat_model(const rt::Args& a) {
    return a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("temperature") = 0);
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

}  // namespace examples
