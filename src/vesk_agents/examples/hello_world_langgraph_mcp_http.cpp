// Example program: the graph agent, named LangGraphAgent, with the tools of
// the demo MCP server (mcp_config_http).
#include "graph_mcp_program.hpp"

namespace {

constexpr examples::GraphMcpProgram kProgram{
    "Example showing LangGraph agent with MCP tools integration.\n"
    "\n"
    "The agent reaches the demo MCP server over Streamable HTTP at http://localhost:8000/mcp/.\n",
    "Demonstrates the LangGraphAgent with MCP tools via Streamable HTTP transport.",
    "LangGraphAgent",
    "mcp_config_http",
    "langgraph_mcp_example",
    examples::McpForm::Single,
    /*pass_tools=*/false,
    /*query_line=*/false,
    /*response_label=*/"Response: ",
    /*header_line=*/nullptr,
    /*thread_id=*/nullptr,
    /*collected_label=*/"\nFull response collected: ",
};

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langgraph_mcp_http", examples::graph_mcp_body<kProgram>);
