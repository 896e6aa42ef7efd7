// The demo MCP servers: the example weather-forecast tool served over stdio,
// SSE and streamable HTTP, each run with `python -m`.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) { m.set("__doc__", py::str("Demo MCP servers of the examples.")); }

}  // namespace

RT_PACKAGE("vesk_agents.examples.mcp_servers", body);
