// Example program: the graph agent, named LangGraphAgent, with the tools of
// the demo MCP server (mcp_config_sse).
#include "graph_mcp_program.hpp"

namespace {

constexpr examples::GraphMcpProgram kProgram{
    "Example showing LangGraph agent with MCP tools integration and streaming capabilities.\n"
    "\n"
    "The agent reaches the demo MCP server over SSE and streams its answer.\n",
    "Demonstrates the LangGraphAgent with MCP tools via SSE transport and streaming capabilities.",
    "LangGraphAgent",
    "mcp_config_sse",
    "langgraph_mcp_stream_example",
    examples::McpForm::AccumulatingStream,
    /*pass_tools=*/true,
    /*query_line=*/true,
    /*response_label=*/"Response: ",
    /*header_line=*/"Streaming response:",
    /*thread_id=*/"langgraph_mcp_stream_example",
    /*collected_label=*/"\nFull response collected: ",
};

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langgraph_mcp_sse_stream", examples::graph_mcp_body<kProgram>);
