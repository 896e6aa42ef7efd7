// The graph agent, named LangChainAgent, answering one arithmetic question
// with `arun` on an OpenAI chat model.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro langchain_example(Args a) {
    py::object model = examples::chat_model(a);
    py::list tools = examples::tool_list(a, "add_numbers");
    py::object agent = a.global("LangChainAgent")(
        py::arg("name") = "LangChainArithmeticAgent",
        py::arg("instruction") = examples::kAddTwoInstruction,
        py::arg("model") = model, py::arg("tools") = tools);
    py::object response = co_await agent.attr("arun")(py::arg("query") = examples::kSumQuery);
    examples::print(response[py::str("output")]);
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Minimal LangChain agent example demonstrating asynchronous run."));
    m.set("asyncio", rt::import("asyncio"));
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.examples.tools.langchain_arithmetic_tools", {"add_numbers"});
    m.def("langchain_example", {}, langchain_example, "Demonstrates the LangChainAgent's arun method.", py::none());
    examples::run_when_main(m, "langchain_example");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langchain", body);
