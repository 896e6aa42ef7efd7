// The demo weather-forecast MCP server over stdio; MCP clients start it as a
// child process (see the stdio configuration of the examples).
#include "demo_server.hpp"

namespace {

void body(rt::Scope& m) {
    examples::demo_mcp_server(m, "Demo MCP server serving the weather forecast tool over stdio.", "stdio", nullptr);
}

}  // namespace

RT_MODULE("vesk_agents.examples.mcp_servers.mcp_server_stdio", body);
