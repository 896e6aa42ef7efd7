// The frame of the three demo MCP servers: a FastMCP server "Weather_Forecast"
// in the module attribute `mcp` with the forecast tool, served over one
// transport when the module runs as the main program, until it is stopped
// (Ctrl-C or SIGTERM end it with status 0). FastMCP's defaults put
// the network transports on 127.0.0.1:8000 ("/sse", "/mcp").
#pragma once

#include "runtime/runtime.hpp"

namespace examples {

// Serves `mcp` over `transport` until the process is asked to stop. Uvicorn
// (under the network transports) stops serving on SIGINT or SIGTERM and then
// raises the signal again; SIGTERM is made the same interrupt as Ctrl-C, and
// that interrupt ends the program quietly with status 0 instead of a
// traceback (or death by the signal).
inline void serve_until_stopped(py::handle mcp, const char* transport) {
    py::object signal = rt::import("signal");
    signal.attr("signal")(signal.attr("SIGTERM"), signal.attr("default_int_handler"));
    try {
        mcp.attr("run")(py::arg("transport") = transport);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
}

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
    if (m.module_name() == "__main__") serve_until_stopped(mcp, transport);
}

}  // namespace examples
