// The LangChain MCP client of graph agents: the sibling tools package's class
// itself, under this package's name (not a subclass, not a wrapper).
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.from_import("vesk_tools.mcp.client.langchain.client", {"LangchainMCPClient"});
    m.set_all({"LangchainMCPClient"});
}

}  // namespace

RT_MODULE("vesk_agents.mcp.client.langchain.client", body);
