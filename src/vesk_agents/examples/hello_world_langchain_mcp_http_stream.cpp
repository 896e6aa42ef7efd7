// Example program: the graph agent, named LangChainAgent, with the tools of
// the demo MCP server (mcp_config_http).
#include "graph_mcp_program.hpp"

namespace {

constexpr examples::GraphMcpProgram kProgram{
    "Example showing LangChain agent with MCP tools integration.\n"
    "\n"
    "Transport: Streamable HTTP\n"
    "Streaming: Yes\n"
    "\n"
    "This example demonstrates how to create a LangChain agent that can use tools\n"
    "from MCP servers via Streamable HTTP transport while streaming the response\n"
    "in real-time.\n",
    "Demonstrates the LangChainAgent with MCP tools via Streamable HTTP transport and streaming capabilities.",
    "LangChainAgent",
    "mcp_config_http",
    "langchain_mcp_stream_example",
    examples::McpForm::MinimalStream,
    /*pass_tools=*/false,
    /*query_line=*/false,
    /*response_label=*/"",
    /*header_line=*/nullptr,
    /*thread_id=*/nullptr,
    /*collected_label=*/"",
};

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langchain_mcp_http_stream", examples::graph_mcp_body<kProgram>);
