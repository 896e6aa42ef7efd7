// The frame of the graph agent's MCP examples (under the names LangChainAgent
// and LangGraphAgent): an OpenAI chat model, an agent without local tools,
// one demo MCP server from the shared configurations, the weather question,
// then the single answer or the stream. Each program module fills in a
// `GraphMcpProgram` and registers `graph_mcp_body<its program>`.
#pragma once

#include "program_support.hpp"

namespace examples {

enum class McpForm { Single, MinimalStream, AccumulatingStream };

struct GraphMcpProgram {
    const char* module_doc;
    const char* main_doc;
    const char* agent_class;      // name in vesk_agents.agent
    const char* config;           // name in vesk_agents.examples.mcp_configs.configs
    const char* agent_name;
    McpForm form;
    bool pass_tools;              // `tools=[]` given
    bool query_line;              // "\nQuery: ..." printed before the run
    const char* response_label;   // before a single answer's output ("" for none)
    const char* header_line;      // printed before an accumulated stream, or nullptr
    const char* thread_id;        // the stream's thread id, or nullptr for a new one
    const char* collected_label;  // before the accumulated text, printed as one line with it
};

inline constexpr const char* kGraphMcpInstruction =
    "You are a helpful assistant that can provide weather forecasts.\n"
    "        For weather, specify the day in lowercase (e.g., 'monday').";

template <const GraphMcpProgram& P>
rt::Coro graph_mcp_main(rt::Args a) {
    py::dict kwargs;
    kwargs["name"] = P.agent_name;
    kwargs["instruction"] = kGraphMcpInstruction;
    kwargs["model"] = chat_model(a);
    if (P.pass_tools) kwargs["tools"] = py::list();
    py::object agent = a.global(P.agent_class)(**kwargs);
    agent.attr("add_mcp_server")(a.global(P.config));
    if (P.query_line) print("\nQuery: ", kMcpQuery);
    if (P.form == McpForm::Single) {
        py::object response = co_await agent.attr("arun")(py::arg("query") = kMcpQuery);
        print(py::str(P.response_label) + py::str(response[py::str("output")]));
        co_return py::none();
    }
    if (P.header_line) print(P.header_line);
    py::dict stream_kwargs;
    stream_kwargs["query"] = kMcpQuery;
    if (P.thread_id) {
        py::dict configurable;
        configurable["thread_id"] = P.thread_id;
        stream_kwargs["configurable"] = configurable;
    }
    const bool accumulating = P.form == McpForm::AccumulatingStream;
    py::object notice = accumulating ? py::object(py::str("\n(Stream finished with final state object)")) : py::none();
    py::tuple outcome = co_await write_text_stream(agent.attr("arun_stream")(**stream_kwargs), notice);
    if (accumulating) print(py::str(P.collected_label) + py::str(outcome[0]));
    if (rt::truthy(outcome[1])) exit_failed();
    co_return py::none();
}

template <const GraphMcpProgram& P>
void graph_mcp_body(rt::Scope& m) {
    program_imports(m, P.module_doc, P.agent_class, true);
    m.from_import("vesk_agents.examples.mcp_configs.configs", {P.config});
    async_entry(m, "main", graph_mcp_main<P>, P.main_doc);
}

}  // namespace examples
