// The graph agent, named LangGraphAgent, streaming its answer to one
// arithmetic question on an OpenAI chat model.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro langgraph_stream_example(Args a) {
    // LangGraphAgent must be the class name that body imports; the longer name is only the agent's
    // label and appears again in the banner.
    py::object agent = examples::graph_calculator(
        a, "LangGraphAgent", "LangGraphArithmeticStreamAgent",
        "You are a helpful assistant that can add two numbers using the add_numbers tool\n"
        "        and stream the results.");
    examples::print_banner(py::str("LangGraphArithmeticStreamAgent"), py::str(examples::kSumQuery),
                           "Running arun_stream...");
    py::str stream_thread_id("lgraph_arith_stream_example");
    // The thread id travels inside the configurable dictionary. It is a constant, so each run of
    // the program uses the same id.
    py::dict configurable;
    configurable["thread_id"] = stream_thread_id;
    // The stream is passed on unawaited and is read to its end inside write_text_stream. The
    // result is a tuple, of which only item 1, the failure flag, is used here.
    py::tuple outcome = co_await examples::write_text_stream(
        agent.attr("arun_stream")(py::arg("query") = examples::kSumQuery, py::arg("configurable") = configurable),
        py::none());
    // The first line break ends the streamed text's line and the second leaves an empty line
    // before the closing text.
    examples::print("\n\n--- End of LangGraph Stream Example ---");
    // The flag is tested after the closing line, so a failed run still prints it.
    if (rt::truthy(outcome[1])) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    examples::program_imports(m, "Minimal LangGraph agent example demonstrating streaming capabilities.",
                              "LangGraphAgent", true);
    m.from_import("vesk_agents.examples.tools.langchain_arithmetic_tools", {"add_numbers"});
    examples::async_entry(m, "langgraph_stream_example", langgraph_stream_example,
                          "Demonstrates the LangGraphAgent's arun_stream method.");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langgraph_stream", body);
