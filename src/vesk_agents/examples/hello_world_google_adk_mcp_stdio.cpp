// Example program: the ADK agent answering with the tools of the demo MCP server over stdio.
#include "adk_mcp_program.hpp"

namespace {

constexpr examples::AdkMcpProgram kProgram{
    "Example showing Google ADK agent with MCP tools integration using stdio transport.\n"
    "\n"
    "The demo MCP server runs as a subprocess that the agent's MCP client starts.\n",
    "Demonstrates the GoogleADKAgent with MCP tools via stdio transport.",
    "mcp_config_stdio",
    "GoogleADKMCPStdio",
    /*streaming=*/false,
    /*pass_tools=*/true,
    /*transport=*/"stdio",
    /*end_line=*/"--- End of Google ADK MCP Stdio Example ---",
};

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_google_adk_mcp_stdio", examples::adk_mcp_body<kProgram>);
