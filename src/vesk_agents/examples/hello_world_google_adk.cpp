// The ADK agent answering one arithmetic question with `arun`.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro google_adk_example(Args a) {
    py::list tools = examples::tool_list(a, "sum_numbers");
    py::object agent = a.global("GoogleADKAgent")(
        py::arg("name") = "GoogleADKCalculator",
        py::arg("instruction") = "You are a calculator assistant. When asked math problems,\n"
                                 "        extract numbers and call sum_numbers tool to add them.\n"
                                 "        For multi-step problems, use multiple tool calls.",
        py::arg("model") = "gemini-2.0-flash", py::arg("tools") = tools, py::arg("max_iterations") = 5);
    examples::print_banner(py::str("GoogleADKCalculator"), py::str(examples::kSumQuery), "Running arun...");
    py::object response = co_await agent.attr("arun")(py::arg("query") = examples::kSumQuery);
    examples::print_final_response(response);
    examples::print("--- End of Google ADK Example ---");
    // The agent reports a failed run as a result with "error", printed above.
    if (rt::contains(response, py::str("error"))) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Minimal example demonstrating the GoogleADKAgent with tool usage and async operation.\n"
                             "\n"
                             "This example shows how to create a simple calculator agent using Google's ADK\n"
                             "which automatically handles tool calling and conversation flow.\n"));
    m.set("asyncio", rt::import("asyncio"));
    m.from_import("vesk_agents.agent.google_adk_agent", {"GoogleADKAgent"});
    m.from_import("vesk_agents.examples.tools.adk_arithmetic_tools", {"sum_numbers"});
    m.def("google_adk_example", {}, google_adk_example, "Demonstrates the GoogleADKAgent's arun method.", py::none());
    examples::run_when_main(m, "google_adk_example");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_google_adk", body);
