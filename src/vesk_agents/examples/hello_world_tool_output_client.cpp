// Streams one request to the data-visualization agent: it generates a large
// dataset, which the server stores, and charts it by reference. The streamed
// text runs on as one text, interleaved with each item's metadata.
#include "a2a_stream_client.hpp"

namespace {

using rt::Args;

rt::Coro run_request(Args a) {
    py::object found = examples::discover_local(a, "You request data visualization services.", 8885);
    py::object client = found[py::int_(0)];
    py::object card = found[py::int_(1)][py::int_(0)];
    py::object stream =
        client.attr("astream_to_agent")(card, "Generate sales data for 1000 months and create a bar chart from it");
    for (;;) {
        py::object chunk = co_await rt::anext(stream);
        if (chunk.is(rt::exhausted())) break;
        py::object content = examples::filled_entry(chunk, "content");
        if (!content.is_none()) examples::write_chunk(py::str(content));
        py::object metadata = examples::filled_entry(chunk, "metadata");
        if (!metadata.is_none()) examples::write_chunk(py::str("\nMetadata: {}\n\n").format(metadata));
    }
    examples::print("\n");
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Streams a data-generation and charting request to the tool-output A2A server."));
    m.set("asyncio", rt::import("asyncio"));
    m.from_import("dotenv", {"load_dotenv"});
    m.from_import("vesk_agents.agent", {"LangGraphReactAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.get("load_dotenv")(rt::import("dotenv").attr("find_dotenv")(py::arg("usecwd") = true));
    m.def("main", {}, run_request, "Streams the request and prints its text and metadata.", py::none());
    examples::run_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_tool_output_client", body);
