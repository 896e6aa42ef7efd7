// The LangChain MCP client package of graph agents.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.set("LangchainMCPClient", rt::import_from("vesk_agents.mcp.client.langchain.client", "LangchainMCPClient"));
    py::list all;
    all.append(py::str("LangchainMCPClient"));
    m.set("__all__", all);
}

}  // namespace

RT_PACKAGE("vesk_agents.mcp.client.langchain", body);
