// The MCP client package: the client of Google ADK agents (loaded when first
// read, so graph agents never import the ADK), then the LangChain client of
// graph agents.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.lazy_from_import({{"vesk_agents.mcp.client.google_adk.client", {"GoogleADKMCPClient"}}});
    m.from_import("vesk_agents.mcp.client.langchain.client", {"LangchainMCPClient"});
    m.set_all({"GoogleADKMCPClient", "LangchainMCPClient"});
}

}  // namespace

RT_PACKAGE("vesk_agents.mcp.client", body);
