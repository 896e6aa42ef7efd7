// The graph agent, named LangGraphAgent, answering one arithmetic question
// with `arun`. `langgraph_example` prints through the current standard
// output, so a caller that redirects it (the telemetry web example) gets the
// program's lines.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro langgraph_example(Args a) {
    py::object agent = examples::graph_calculator(a, "LangGraphAgent", "LangGraphArithmeticAgent",
                                                  examples::kAddTwoInstruction);
    examples::print_banner(py::str("LangGraphArithmeticAgent"), py::str(examples::kSumQuery), "Running arun...");
    py::dict configurable;
    configurable["thread_id"] = "lgraph_arith_example_arun";
    py::object response =
        co_await agent.attr("arun")(py::arg("query") = examples::kSumQuery, py::arg("configurable") = configurable);
    examples::print_final_response(response);
    examples::print("--- End of LangGraph Example ---");
    co_return py::none();
}

void body(rt::Scope& m) {
    examples::program_imports(m, "Minimal LangGraph agent example demonstrating asynchronous run.", "LangGraphAgent",
                              true);
    m.from_import("vesk_agents.examples.tools.langchain_arithmetic_tools", {"add_numbers"});
    examples::async_entry(m, "langgraph_example", langgraph_example, "Demonstrates the LangGraphAgent's arun method.");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langgraph", body);
