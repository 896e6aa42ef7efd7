// Example program: the ADK agent streaming its answer with the tools of the demo MCP server over SSE.
#include "adk_mcp_program.hpp"

namespace {

constexpr examples::AdkMcpProgram kProgram{
    "Example showing Google ADK agent with MCP tools integration using SSE transport and streaming capabilities.\n"
    "\n"
    "The agent reaches the demo MCP server over SSE and streams the response in real time.\n",
    "Demonstrates the GoogleADKAgent with MCP tools via SSE transport and streaming.",
    "mcp_config_sse",
    "GoogleADKMCPSSEStream",
    /*streaming=*/true,
    /*pass_tools=*/true,
    /*transport=*/"SSE",
    /*end_line=*/"--- End of Google ADK MCP SSE Streaming Example ---",
};

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_google_adk_mcp_sse_stream", examples::adk_mcp_body<kProgram>);
