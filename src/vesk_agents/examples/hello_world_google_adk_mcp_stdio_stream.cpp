// Example program: the ADK agent streaming its answer with the tools of the demo MCP server over stdio.
#include "adk_mcp_program.hpp"

namespace {

constexpr examples::AdkMcpProgram kProgram{
    "Example showing Google ADK agent with MCP tools integration using stdio transport and streaming capabilities.\n"
    "\n"
    "The demo MCP server runs as a subprocess that the agent's MCP client starts;\n"
    "the response is streamed in real time.\n",
    "Demonstrates the GoogleADKAgent with MCP tools via stdio transport and streaming.",
    "mcp_config_stdio",
    "GoogleADKMCPStdioStream",
    /*streaming=*/true,
    /*pass_tools=*/true,
    /*transport=*/"stdio",
    /*end_line=*/"--- End of Google ADK MCP Stdio Streaming Example ---",
};

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_google_adk_mcp_stdio_stream", examples::adk_mcp_body<kProgram>);
