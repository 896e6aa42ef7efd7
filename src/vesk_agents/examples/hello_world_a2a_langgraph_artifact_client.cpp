// Asks the artifact server on port 8999 for a table and an image in one
// message, prints the whole result and reports every artifact it holds.
#include "a2a_artifact_client.hpp"

namespace {

using rt::Args;

// Sends one request for a table and an image, waits for the complete result and reports its
// artifacts. send_to_agent is an ordinary call, so nothing is awaited; co_return alone makes this
// a coroutine. A failed result is still printed in full before the failed exit.
rt::Coro main_impl(Args a) {
    py::object agent = examples::artifact_client_agent(a);
    py::object card = examples::artifact_server_card(a, agent);
    py::object result = agent.attr("send_to_agent")(
        py::arg("agent_card") = card,
        py::arg("message") = "Generate a data table with 5 rows and 3 columns showing Name, Age, and City and "
                             "Create a simple image.");
    examples::print(py::str("Result: {}").format(result));
    py::object artifacts = result.attr("get")("artifacts", py::list());
    // A missing key gives an empty list, and None is falsy too, so both skip the block. Two
    // artifacts print a heading with 2, then each report followed by its own dashes.
    if (rt::truthy(artifacts)) {
        examples::print(py::str("\n--- {} Artifacts Received ---").format(py::len(artifacts)));
        for (py::handle entry : artifacts) {
            examples::print_artifact_report(a, entry);
            examples::print("---");
        }
        examples::print("--- End Artifacts ---\n");
    }
    if (examples::is_failed_result(result)) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    examples::artifact_client_module(m, "3. Delegating specific tasks to specialized agents via A2A.",
                                     "4. Handling artifacts in the response.", examples::kClientMainDoc, main_impl);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_artifact_client", body);
