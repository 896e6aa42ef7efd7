// Example program: the ADK agent answering with the tools of the demo MCP server over streamable HTTP.
#include "adk_mcp_program.hpp"

namespace {

constexpr examples::AdkMcpProgram kProgram{
    "Example showing Google ADK agent with MCP tools integration using Streamable HTTP transport.\n"
    "\n"
    "The agent reaches the demo MCP server over Streamable HTTP (http://localhost:8000/mcp/).\n",
    "Demonstrates the GoogleADKAgent with MCP tools via Streamable HTTP transport.",
    "mcp_config_http",
    "GoogleADKMCPHTTP",
    /*streaming=*/false,
    /*pass_tools=*/false,
    /*transport=*/nullptr,
    /*end_line=*/nullptr,
};

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_google_adk_mcp_http", examples::adk_mcp_body<kProgram>);
