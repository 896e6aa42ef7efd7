// The graph agent, named LangGraphAgent, asking the example pull-request tool
// of the connector platform for two pull requests.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro langgraph_example_zuvo(Args a) {
    py::object model = examples::chat_model(a);
    py::object tool = a.global("GitHubPRDetailsTool")();
    py::list tools;
    tools.append(tool);
    py::object agent = a.global("LangGraphAgent")(
        py::arg("name") = "GitHubPRDetailsAgent",
        py::arg("instruction") = "You are a helpful assistant for retrieving PR data based on PR numbers",
        py::arg("model") = model, py::arg("tools") = tools);
    py::str query = py::str("Get me PR data for PR numbers 1000 and 1500 in the repository {}")
                        .format(a.global("PR_REPOSITORY"));
    examples::print_banner(agent.attr("name"), query, "Running arun...");
    py::object response = co_await agent.attr("arun")(py::arg("query") = query);
    examples::print_final_response(response);
    examples::print("--- End of LangGraph ZUVO Example ---");
    co_return py::none();
}

void body(rt::Scope& m) {
    examples::program_imports(m, examples::kZuvoProgramDoc, "LangGraphAgent", true);
    m.from_import("vesk_agents.examples.tools.pr_details_zuvo_tool", {"GitHubPRDetailsTool"});
    // The repository asked about: a name without its owner, so the tool takes
    // its default owner.
    m.set("PR_REPOSITORY", py::str("vesk-agents"));
    examples::async_entry(m, "langgraph_example_zuvo", langgraph_example_zuvo,
                          "Demonstrates the LangGraphAgent's arun method with ZUVO tools.");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langgraph_zuvo", body);
