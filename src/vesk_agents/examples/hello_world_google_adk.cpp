// The ADK agent answering one arithmetic question with `arun`.
#include "program_support.hpp"

namespace {

using rt::Args;

// Runs one question through the agent and leaves a failure to the end: the response is printed
// first and tested for "error" afterwards.
rt::Coro google_adk_example(Args a) {
    // The last argument is the tool's name as text, and the instruction names the same tool. Both
    // must match the name that body imports into the module, so renaming the tool means changing
    // all three places.
    py::object agent = examples::adk_calculator(a, "GoogleADKCalculator",
                                                "You are a calculator assistant. When asked math problems,\n"
                                                "        extract numbers and call sum_numbers tool to add them.\n"
                                                "        For multi-step problems, use multiple tool calls.",
                                                "sum_numbers");
    examples::print_banner(py::str("GoogleADKCalculator"), py::str(examples::kSumQuery), "Running arun...");
    // The coroutine is suspended here until the whole answer is ready; nothing of it is shown
    // before that.
    py::object response = co_await agent.attr("arun")(py::arg("query") = examples::kSumQuery);
    examples::print_final_response(response);
    // Printed before the failure test, so a failed run shows this closing line too.
    examples::print("--- End of Google ADK Example ---");
    // The agent reports a failed run as a result with "error", printed above.
    if (rt::contains(response, py::str("error"))) examples::exit_failed();
    co_return py::none();
}

// Importing the tool and registering the coroutine under its Python name both happen when the
// module body runs.
void body(rt::Scope& m) {
    examples::program_imports(m,
                              "Minimal example demonstrating the GoogleADKAgent with tool usage and async operation.\n"
                              "\n"
                              "This example shows how to create a simple calculator agent using Google's ADK\n"
                              "which automatically handles tool calling and conversation flow.\n",
                              "GoogleADKAgent", false);
    m.from_import("vesk_agents.examples.tools.adk_arithmetic_tools", {"sum_numbers"});
    examples::async_entry(m, "google_adk_example", google_adk_example, "Demonstrates the GoogleADKAgent's arun method.");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_google_adk", body);
