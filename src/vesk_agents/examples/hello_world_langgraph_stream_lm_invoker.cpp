// The graph agent, named LangChainAgent, streaming its answer to one
// arithmetic question through the invoker of a model id; only the streamed
// text is printed.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro main_(Args a) {
    py::object agent = examples::streaming_calculator(a, py::str("openai/gpt-4.1"));
    py::tuple outcome = co_await examples::write_text_stream(
        agent.attr("arun_stream")(py::arg("query") = examples::kSumQuery), py::none());
    if (rt::truthy(outcome[1])) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Minimal LangChain agent example demonstrating streaming capabilities."));
    m.set("asyncio", rt::import("asyncio"));
    m.set("dotenv", rt::import("dotenv"));
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.examples.tools.langchain_arithmetic_tools", {"add_numbers"});
    examples::load_env_overriding(m);
    m.def("main", {}, main_, "Demonstrates the LangChainAgent's arun_stream method with async execution.",
          py::none());
    examples::run_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langgraph_stream_lm_invoker", body);
