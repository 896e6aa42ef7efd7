// The demo weather-forecast MCP server over streamable HTTP, on
// 127.0.0.1:8000 at "/mcp".
#include "demo_server.hpp"

namespace {

void body(rt::Scope& m) {
    examples::demo_mcp_server(m, "Demo MCP server serving the weather forecast tool over streamable HTTP.",
                              "streamable-http", nullptr);
}

}  // namespace

RT_MODULE("vesk_agents.examples.mcp_servers.mcp_server_http", body);
