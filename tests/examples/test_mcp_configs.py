"""The MCP client configurations of the examples."""

import sys

from vesk_agents.examples.mcp_configs import configs


def test_the_three_configurations():
    assert list(vars(configs)).index("mcp_config_sse") < list(vars(configs)).index("mcp_config_stdio") < list(
        vars(configs)).index("mcp_config_http")
    assert configs.mcp_config_sse == {"weather_tools": {"url": "http://localhost:8000/sse", "transport": "sse"}}
    assert configs.mcp_config_http == {
        "weather_tools": {"url": "http://localhost:8000/mcp/", "transport": "streamable-http"}}
    # The stdio server is started as a module of this interpreter, from any directory.
    assert configs.mcp_config_stdio == {"weather_tools": {
        "command": sys.executable,
        "args": ["-m", "vesk_agents.examples.mcp_servers.mcp_server_stdio"],
        "transport": "stdio",
    }}
    assert configs.__doc__ == "Configuration for MCP servers."
