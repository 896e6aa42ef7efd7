// Example program: the graph agent, named LangChainAgent, with the tools of
// the demo MCP server (mcp_config_http).
#include "graph_mcp_program.hpp"

namespace {

constexpr examples::GraphMcpProgram kProgram{
    "Example showing LangChain agent with MCP tools integration using Streamable HTTP transport.\n"
    "\n"
    "The agent reaches the demo MCP server at http://localhost:8000/mcp/.\n",
    "Demonstrates the LangChainAgent with MCP tools via Streamable HTTP transport.",
    "LangChainAgent",
    "mcp_config_http",
    "langchain_mcp_example",
    examples::McpForm::Single,
    /*pass_tools=*/false,
    /*query_line=*/false,
    /*response_label=*/"",
    /*header_line=*/nullptr,
    /*thread_id=*/nullptr,
    /*collected_label=*/"",
};

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langchain_mcp_http", examples::graph_mcp_body<kProgram>);
