// The three MCP configurations that point the example agents at the demo
// weather-forecast servers. The stdio one starts the server with this very
// interpreter as `-m vesk_agents.examples.mcp_servers.mcp_server_stdio`, so it
// works from any working directory and never runs a file that merely sits
// at a relative path.
#include "runtime/runtime.hpp"

namespace {

py::dict server(py::dict settings) {
    py::dict config;
    config["weather_tools"] = settings;
    return config;
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Configuration for MCP servers."));

    py::dict sse;
    sse["url"] = "http://localhost:8000/sse";
    sse["transport"] = "sse";
    m.set("mcp_config_sse", server(sse));

    py::dict stdio;
    stdio["command"] = rt::import("sys").attr("executable");
    py::list args;
    args.append(py::str("-m"));
    args.append(py::str("vesk_agents.examples.mcp_servers.mcp_server_stdio"));
    stdio["args"] = args;
    stdio["transport"] = "stdio";
    m.set("mcp_config_stdio", server(stdio));

    py::dict http;
    http["url"] = "http://localhost:8000/mcp/";
    http["transport"] = "streamable-http";
    m.set("mcp_config_http", server(http));
}

}  // namespace

RT_MODULE("vesk_agents.examples.mcp_configs.configs", body);
