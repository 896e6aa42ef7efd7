// Example program: the ADK agent answering with the tools of the demo MCP server over SSE.
#include "adk_mcp_program.hpp"

namespace {

constexpr examples::AdkMcpProgram kProgram{
    "Example showing Google ADK agent with MCP tools integration using SSE transport.\n"
    "\n"
    "The agent reaches the demo MCP server over SSE (http://localhost:8000/sse).\n",
    "Demonstrates the GoogleADKAgent with MCP tools via SSE transport.",
    "mcp_config_sse",
    "GoogleADKMCPSSE",
    /*streaming=*/false,
    /*pass_tools=*/true,
    /*transport=*/"SSE",
    /*end_line=*/"--- End of Google ADK MCP SSE Example ---",
};

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_google_adk_mcp_sse", examples::adk_mcp_body<kProgram>);
