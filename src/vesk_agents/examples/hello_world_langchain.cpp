// The graph agent, named LangChainAgent, answering one arithmetic question
// with `arun` on an OpenAI chat model.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro langchain_example(Args a) {
    // The first name selects the agent class and must match the one given to program_imports in
    // body; the second is the agent's own name.
    py::object agent = examples::graph_calculator(a, "LangChainAgent", "LangChainArithmeticAgent",
                                                  examples::kAddTwoInstruction);
    py::object response = co_await agent.attr("arun")(py::arg("query") = examples::kSumQuery);
    // Reads the answer by subscript, so a response dictionary without "output" raises KeyError
    // instead of printing an empty answer.
    examples::print(response[py::str("output")]);
    co_return py::none();
}

void body(rt::Scope& m) {
    examples::program_imports(m, "Minimal LangChain agent example demonstrating asynchronous run.", "LangChainAgent",
                              true);
    m.from_import("vesk_agents.examples.tools.langchain_arithmetic_tools", {"add_numbers"});
    examples::async_entry(m, "langchain_example", langchain_example, "Demonstrates the LangChainAgent's arun method.");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langchain", body);
