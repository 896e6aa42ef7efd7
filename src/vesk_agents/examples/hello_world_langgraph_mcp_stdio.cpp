// Example program: the graph agent, named LangGraphAgent, with the tools of
// the demo MCP server (mcp_config_stdio).
#include "graph_mcp_program.hpp"

namespace {

constexpr examples::GraphMcpProgram kProgram{
    "Example showing LangGraph agent with MCP tools integration using stdio transport.\n"
    "\n"
    "The agent's MCP client starts the demo MCP server as a subprocess.\n",
    "Demonstrates the LangGraphAgent with MCP tools via stdio transport.",
    "LangGraphAgent",
    "mcp_config_stdio",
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

RT_MODULE("vesk_agents.examples.hello_world_langgraph_mcp_stdio", examples::graph_mcp_body<kProgram>);
