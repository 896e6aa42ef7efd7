// Example program: the graph agent, named LangGraphAgent, with the tools of
// the demo MCP server (mcp_config_sse).
#include "graph_mcp_program.hpp"

namespace {

constexpr examples::GraphMcpProgram kProgram{
    "Example showing LangGraph agent with MCP tools integration.\n"
    "\n"
    "The agent reaches the demo MCP server over SSE at http://localhost:8000/sse.\n",
    "Demonstrates the LangGraphAgent with MCP tools via SSE transport.",
    "LangGraphAgent",
    "mcp_config_sse",
    "langgraph_mcp_example",
    examples::McpForm::Single,
    /*pass_tools=*/true,
    /*query_line=*/true,
    /*response_label=*/"Response: ",
    /*header_line=*/nullptr,
    /*thread_id=*/nullptr,
    /*collected_label=*/"\nFull response collected: ",
};

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langgraph_mcp_sse", examples::graph_mcp_body<kProgram>);
