// Example program: the graph agent, named LangGraphAgent, with the tools of
// the demo MCP server (mcp_config_stdio).
#include "graph_mcp_program.hpp"

namespace {

constexpr examples::GraphMcpProgram kProgram{
    "Example showing LangGraph agent with MCP tools integration and streaming capabilities using stdio transport.\n"
    "\n"
    "The agent's MCP client starts the demo MCP server as a subprocess; the answer is streamed.\n",
    "Demonstrates the LangGraphAgent with MCP tools via stdio transport and streaming.",
    "LangGraphAgent",
    "mcp_config_stdio",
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

RT_MODULE("vesk_agents.examples.hello_world_langgraph_mcp_stdio_stream", examples::graph_mcp_body<kProgram>);
