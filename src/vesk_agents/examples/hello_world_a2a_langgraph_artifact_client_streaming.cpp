// Streams a request for an image and a table from the artifact server on port
// 8999, printing each chunk's text and reporting the artifacts of successful
// chunks as they arrive.
#include "a2a_artifact_client.hpp"

namespace {

using rt::Args;

// The artifacts of one successful chunk, between their received and end lines.
void print_chunk_artifacts(const Args& a, py::handle artifacts) {
    for (py::handle entry : artifacts) {
        examples::print("\n--- Artifact Received ---");
        examples::print_artifact_report(a, entry);
    }
    examples::print("--- End Artifact ---\n");
}

rt::Coro main_impl(Args a) {
    py::object agent = examples::artifact_client_agent(a);
    py::object card = examples::artifact_server_card(a, agent);
    py::object stream =
        agent.attr("astream_to_agent")(py::arg("agent_card") = card,
                                       py::arg("message") = "Generate me just 1 single image and a table data of 10 rows");
    bool failed = false;
    for (;;) {
        py::object chunk = co_await rt::anext(stream);
        if (chunk.is(rt::exhausted())) break;
        py::object content = chunk.attr("get")("content", "");
        if (rt::truthy(content)) examples::print(content);
        py::object artifacts = chunk.attr("get")("artifacts");
        if (chunk.attr("get")("status").equal(py::str("success")) && rt::truthy(artifacts)) {
            print_chunk_artifacts(a, artifacts);
        }
        failed = failed || examples::is_failed_result(chunk);
    }
    if (failed) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    examples::artifact_client_module(m, "3. Delegating specific tasks to specialized agents via A2A with streaming.",
                                     "4. Handling streaming responses and providing relevant advice.",
                                     examples::kStreamingClientMainDoc, main_impl);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_artifact_client_streaming", body);
