// Example program: the ADK agent streaming its answer with the tools of the demo MCP server over streamable HTTP.
#include "adk_mcp_program.hpp"

namespace {

constexpr examples::AdkMcpProgram kProgram{
    "Example showing Google ADK agent with MCP tools integration.\n"
    "Transport: Streamable HTTP\n"
    "Streaming: Yes\n"
    "\n"
    "The agent reaches the demo MCP server over Streamable HTTP and streams the response in real time.\n",
    "Demonstrates the GoogleADKAgent with MCP tools via Streamable HTTP transport and streaming.",
    "mcp_config_http",
    "GoogleADKMCPHTTPStream",
    /*streaming=*/true,
    /*pass_tools=*/false,
    /*transport=*/nullptr,
    /*end_line=*/nullptr,
};

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_google_adk_mcp_http_stream", examples::adk_mcp_body<kProgram>);
