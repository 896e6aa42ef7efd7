// The ADK agent streaming its answer to one arithmetic question.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro google_adk_example_stream(Args a) {
    // The tool's name stands here as text, in the instruction and in the import in body; the three
    // must stay the same.
    py::object agent = examples::adk_calculator(a, "GoogleADKStreamingCalculator",
                                                "You are a calculator assistant. When asked math problems,\n"
                                                "        extract numbers and call add_numbers tool to add them.\n"
                                                "        Explain your steps clearly for streaming demonstration.",
                                                "add_numbers");
    examples::print_banner(py::str("GoogleADKStreamingCalculator"), py::str(examples::kSumQuery),
                           "Running arun_stream...");
    examples::print("Streaming response:");
    // The stream object is passed on without being awaited: write_adk_stream consumes it, and
    // awaiting that call gives the failure flag once the stream has been read.
    py::object failed =
        co_await examples::write_adk_stream(agent.attr("arun_stream")(py::arg("query") = examples::kSumQuery));
    // The leading line break keeps the closing text off the line where the streamed text may have
    // stopped.
    examples::print("\n--- End of Google ADK Streaming Example ---");
    // Tested last, so the text that did arrive and the closing line are on the screen before the
    // program ends as failed.
    if (rt::truthy(failed)) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    examples::program_imports(
        m,
        "Minimal example demonstrating the GoogleADKAgent's streaming capabilities with async execution.\n"
        "\n"
        "This example shows how to use the arun_stream method to process responses in real-time\n"
        "with Google's Agent Development Kit (ADK).\n",
        "GoogleADKAgent", false);
    // Brings in add_numbers, the name that the coroutine hands to adk_calculator.
    m.from_import("vesk_agents.examples.tools.adk_arithmetic_tools", {"add_numbers"});
    examples::async_entry(m, "google_adk_example_stream", google_adk_example_stream,
                          "Demonstrates the GoogleADKAgent's arun_stream method.");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_google_adk_stream", body);
