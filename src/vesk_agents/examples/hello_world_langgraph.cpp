// The graph agent, named LangGraphAgent, answering one arithmetic question
// with `arun`. `langgraph_example` prints through the current standard
// output, so a caller that redirects it (the telemetry web example) gets the
// program's lines.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro langgraph_example(Args a) {
    py::object model = examples::chat_model(a);
    py::list tools = examples::tool_list(a, "add_numbers");
    py::object agent = a.global("LangGraphAgent")(
        py::arg("name") = "LangGraphArithmeticAgent",
        py::arg("instruction") = examples::kAddTwoInstruction,
        py::arg("model") = model, py::arg("tools") = tools);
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
    m.set("__doc__", py::str("Minimal LangGraph agent example demonstrating asynchronous run."));
    m.set("asyncio", rt::import("asyncio"));
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    m.from_import("vesk_agents.examples.tools.langchain_arithmetic_tools", {"add_numbers"});
    m.def("langgraph_example", {}, langgraph_example, "Demonstrates the LangGraphAgent's arun method.", py::none());
    examples::run_when_main(m, "langgraph_example");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langgraph", body);
