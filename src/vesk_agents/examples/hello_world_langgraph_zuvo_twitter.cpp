// The graph agent, named LangGraphAgent, with every tool that the connector
// platform generates for its Twitter app.
#include "program_support.hpp"

namespace {

using rt::Args;

// Kept as one constant because the banner and the run must show and send the same question.
constexpr const char* kQuery = "Get 3 tweets about the latest Air India Incident";

rt::Coro langgraph_zuvo_example(Args a) {
    py::object model = examples::chat_model(a);
    // The table is indexed by app name and the whole entry goes to the agent as its tools, with no
    // tool picked by hand. The lookup happens when the coroutine runs, not when the module is
    // imported.
    py::object tools = a.global("ZUVO_AUTOMATED_TOOLS")[py::str("twitter")];
    py::object agent = a.global("LangGraphAgent")(
        py::arg("name") = "ZUVOConnectorTwitterAgent",
        py::arg("instruction") = "You are a helpful assistant that use ZUVO connector to connect with Twitter API.",
        py::arg("model") = model, py::arg("tools") = tools);
    examples::print_banner(py::str("ZUVOConnectorTwitterAgent"), py::str(kQuery), "Running arun...");
    py::dict configurable;
    // A fixed thread id, the same in each run of the program.
    configurable["thread_id"] = "lgraph_arith_example_arun";
    py::object response =
        co_await agent.attr("arun")(py::arg("query") = kQuery, py::arg("configurable") = configurable);
    // The response is printed whatever it holds; this program has no failure test and returns
    // normally after the closing line.
    examples::print_final_response(response);
    examples::print("--- End of LangGraph Example ---");
    co_return py::none();
}

void body(rt::Scope& m) {
    examples::program_imports(m, examples::kZuvoProgramDoc, "LangGraphAgent", true);
    // Must put ZUVO_AUTOMATED_TOOLS into the module's globals, since the coroutine finds the table
    // there by that name.
    m.from_import("vesk_agents.tools", {"ZUVO_AUTOMATED_TOOLS"});
    examples::async_entry(m, "langgraph_zuvo_example", langgraph_zuvo_example,
                          "Demonstrates the LangGraphAgent's arun method.");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langgraph_zuvo_twitter", body);
