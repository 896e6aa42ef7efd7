// The frame of the three demo MCP servers: a FastMCP server "Weather_Forecast"
// in the module attribute `mcp` with the forecast tool, served over one
// transport when the module runs as the main program. FastMCP's defaults put
// the network transports on 127.0.0.1:8000 ("/sse", "/mcp").
#pragma once

#include "runtime/runtime.hpp"

namespace examples {

// `tool_name` is the name the tool is registered under, or nullptr for the
// function's own name.
inline void demo_mcp_server(rt::Scope& m, const char* doc, const char* transport, const char* tool_name) {
    m.set("__doc__", py::str(doc));
    m.from_import("mcp.server.fastmcp", {"FastMCP"});
    m.from_import("vesk_agents.examples.tools.weather_forecast_tool", {"get_weather_forecast"});
    py::object mcp = m.get("FastMCP")(py::str("Weather_Forecast"));
    m.set("mcp", mcp);
    if (tool_name) {
        mcp.attr("add_tool")(m.get("get_weather_forecast"), py::arg("name") = tool_name);
    } else {
        mcp.attr("add_tool")(m.get("get_weather_forecast"));
    }
    if (m.module_name() == "__main__") mcp.attr("run")(py::arg("transport") = transport);
}

}  // namespace examples
