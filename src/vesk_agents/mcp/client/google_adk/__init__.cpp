// The MCP client of Google ADK agents.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.from_import("vesk_agents.mcp.client.google_adk.client", {"GoogleADKMCPClient"});
    m.set_all({"GoogleADKMCPClient"});
}

}  // namespace

RT_PACKAGE("vesk_agents.mcp.client.google_adk", body);
