// The graph agent, named LangChainAgent, streaming its answer to one
// arithmetic question on an OpenAI chat model: only the model's text is shown.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro langchain_stream_example(Args a) {
    py::object model = examples::chat_model(a);
    py::object agent = examples::streaming_calculator(a, model);
    py::tuple outcome = co_await examples::write_text_stream(
        agent.attr("arun_stream")(py::arg("query") = examples::kSumQuery), py::none());
    if (rt::truthy(outcome[1])) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Minimal LangChain agent example demonstrating streaming capabilities."));
    m.set("asyncio", rt::import("asyncio"));
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.examples.tools.langchain_arithmetic_tools", {"add_numbers"});
    m.def("langchain_stream_example", {}, langchain_stream_example,
          "Demonstrates the LangChainAgent's arun_stream method with async execution.", py::none());
    examples::run_when_main(m, "langchain_stream_example");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langchain_stream", body);
