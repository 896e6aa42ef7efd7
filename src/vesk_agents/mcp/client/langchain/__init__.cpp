// The LangChain MCP client package of graph agents.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.from_import("vesk_agents.mcp.client.langchain.client", {"LangchainMCPClient"});
    m.set_all({"LangchainMCPClient"});
}

}  // namespace

RT_PACKAGE("vesk_agents.mcp.client.langchain", body);
