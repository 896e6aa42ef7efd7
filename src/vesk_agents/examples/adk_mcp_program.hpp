// The frame of the ADK agent's MCP examples: an agent without local tools,
// one demo MCP server from the shared configurations, the weather question,
// then the single answer or the stream. Each program module fills in an
// `AdkMcpProgram` and registers `adk_mcp_body<its program>`.
#pragma once

#include "program_support.hpp"

namespace examples {

struct AdkMcpProgram {
    const char* module_doc;
    const char* main_doc;
    const char* config;      // name in vesk_agents.examples.mcp_configs.configs
    const char* agent_name;
    bool streaming;
    bool pass_tools;         // `tools=[]` given (same agent as none)
    const char* transport;   // in the banner's running line; nullptr: no banners at all
    const char* end_line;    // the closing banner
};

inline constexpr const char* kAdkMcpInstruction =
    "You are a helpful assistant that can provide weather forecasts.\n"
    "        For weather, specify the day in lowercase (e.g., 'monday').";
inline constexpr const char* kAdkMcpStreamInstruction =
    "You are a helpful assistant that can provide weather forecasts.\n"
    "        For weather, specify the day in lowercase (e.g., 'monday').\n"
    "        Explain your steps clearly for streaming demonstration.";

template <const AdkMcpProgram& P>
rt::Coro adk_mcp_main(rt::Args a) {
    py::dict kwargs;
    kwargs["name"] = P.agent_name;
    kwargs["instruction"] = P.streaming ? kAdkMcpStreamInstruction : kAdkMcpInstruction;
    kwargs["model"] = "gemini-2.0-flash";
    if (P.pass_tools) kwargs["tools"] = py::list();
    kwargs["max_iterations"] = 5;
    py::object agent = a.global("GoogleADKAgent")(**kwargs);
    agent.attr("add_mcp_server")(a.global(P.config));
    const bool banners = P.transport != nullptr;
    if (banners) {
        py::str running = py::str(P.streaming ? "Running arun_stream with MCP {} tools..."
                                              : "Running arun with MCP {} tools...")
                              .format(P.transport);
        print_banner(py::str(P.agent_name), py::str(kMcpQuery), running);
    }
    bool failed = false;
    if (P.streaming) {
        if (banners) print("Streaming response:");
        py::object stream_failed = co_await write_adk_stream(agent.attr("arun_stream")(py::arg("query") = kMcpQuery));
        failed = rt::truthy(stream_failed);
        if (banners) print("\n", P.end_line);
    } else {
        py::object response = co_await agent.attr("arun")(py::arg("query") = kMcpQuery);
        // The agent reports a failed run as a result with "error"; its output shows it.
        failed = rt::contains(response, py::str("error"));
        py::str label(banners ? "[arun] Final Response: {}" : "Response: {}");
        print(label.format(response[py::str("output")]));
        if (banners) print(P.end_line);
    }
    if (failed) exit_failed();
    co_return py::none();
}

template <const AdkMcpProgram& P>
void adk_mcp_body(rt::Scope& m) {
    program_imports(m, P.module_doc, "GoogleADKAgent", false);
    m.from_import("vesk_agents.examples.mcp_configs.configs", {P.config});
    async_entry(m, "main", adk_mcp_main<P>, P.main_doc);
}

}  // namespace examples
