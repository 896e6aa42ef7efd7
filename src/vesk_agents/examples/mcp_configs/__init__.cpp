// The MCP client configurations of the examples.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) { m.set("__doc__", py::str("MCP client configurations of the examples.")); }

}  // namespace

RT_PACKAGE("vesk_agents.examples.mcp_configs", body);
