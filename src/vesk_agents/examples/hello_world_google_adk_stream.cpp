// The ADK agent streaming its answer to one arithmetic question.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro google_adk_example_stream(Args a) {
    py::list tools = examples::tool_list(a, "add_numbers");
    py::object agent = a.global("GoogleADKAgent")(
        py::arg("name") = "GoogleADKStreamingCalculator",
        py::arg("instruction") = "You are a calculator assistant. When asked math problems,\n"
                                 "        extract numbers and call add_numbers tool to add them.\n"
                                 "        Explain your steps clearly for streaming demonstration.",
        py::arg("model") = "gemini-2.0-flash", py::arg("tools") = tools, py::arg("max_iterations") = 5);
    examples::print_banner(py::str("GoogleADKStreamingCalculator"), py::str(examples::kSumQuery),
                           "Running arun_stream...");
    examples::print("Streaming response:");
    py::object failed =
        co_await examples::write_adk_stream(agent.attr("arun_stream")(py::arg("query") = examples::kSumQuery));
    examples::print("\n--- End of Google ADK Streaming Example ---");
    if (rt::truthy(failed)) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__",
          py::str("Minimal example demonstrating the GoogleADKAgent's streaming capabilities with async execution.\n"
                  "\n"
                  "This example shows how to use the arun_stream method to process responses in real-time\n"
                  "with Google's Agent Development Kit (ADK).\n"));
    m.set("asyncio", rt::import("asyncio"));
    m.from_import("vesk_agents.agent.google_adk_agent", {"GoogleADKAgent"});
    m.from_import("vesk_agents.examples.tools.adk_arithmetic_tools", {"add_numbers"});
    m.def("google_adk_example_stream", {}, google_adk_example_stream,
          "Demonstrates the GoogleADKAgent's arun_stream method.", py::none());
    examples::run_when_main(m, "google_adk_example_stream");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_google_adk_stream", body);
