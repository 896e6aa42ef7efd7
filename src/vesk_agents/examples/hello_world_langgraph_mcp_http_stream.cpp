// Example program: the graph agent, named LangGraphAgent, with the tools of
// the demo MCP server (mcp_config_http).
#include "graph_mcp_program.hpp"

namespace {

constexpr examples::GraphMcpProgram kProgram{
    "Example showing LangGraph agent with MCP tools integration and streaming capabilities.\n"
    "\n"
    "The agent reaches the demo MCP server over Streamable HTTP and streams its answer.\n",
    "Demonstrates the LangGraphAgent with MCP tools via Streamable HTTP transport and streaming capabilities.",
    "LangGraphAgent",
    "mcp_config_http",
    "langgraph_mcp_stream_example",
    examples::McpForm::MinimalStream,
    /*pass_tools=*/false,
    /*query_line=*/false,
    /*response_label=*/"Response: ",
    /*header_line=*/nullptr,
    /*thread_id=*/nullptr,
    /*collected_label=*/"\nFull response collected: ",
};

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langgraph_mcp_http_stream", examples::graph_mcp_body<kProgram>);
