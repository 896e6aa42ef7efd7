// The demo weather-forecast MCP server over SSE, on 127.0.0.1:8000 at "/sse";
// its tool is listed as "get weather forecast".
#include "demo_server.hpp"

namespace {

void body(rt::Scope& m) {
    examples::demo_mcp_server(m, "Demo MCP server serving the weather forecast tool over SSE.", "sse",
                              "get weather forecast");
}

}  // namespace

RT_MODULE("vesk_agents.examples.mcp_servers.mcp_server_sse", body);
