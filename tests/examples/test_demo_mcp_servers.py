"""The demo MCP servers serve the forecast tool over stdio, SSE and streamable HTTP,
and the example configurations reach them."""

import asyncio
import os
import signal
import subprocess
import sys

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.sse import sse_client
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamablehttp_client

from bounds import scaled
import harness as h
import sanitizer_env
from fixed_ports import fixed_ports
from vesk_agents.examples.mcp_configs import configs
from vesk_agents.examples.tools.weather_forecast_tool import get_weather_forecast


def _transport(config):
    settings = config["weather_tools"]
    if settings["transport"] == "stdio":
        # The configuration's own command and arguments; the child gets the
        # developer build's import path, which an installed package does not need
        # (and a sanitized run's settings, which that build then needs).
        return stdio_client(StdioServerParameters(
            command=settings["command"], args=settings["args"],
            env={"PYTHONPATH": os.environ.get("PYTHONPATH", ""), "PATH": os.environ.get("PATH", ""),
                 **sanitizer_env.passed_on()},
        ))
    if settings["transport"] == "sse":
        return sse_client(settings["url"])
    return streamablehttp_client(settings["url"])


@pytest.mark.parametrize(
    ("module", "config", "tool_name"),
    [
        ("mcp_server_stdio", configs.mcp_config_stdio, "get_weather_forecast"),
        ("mcp_server_sse", configs.mcp_config_sse, "get weather forecast"),
        ("mcp_server_http", configs.mcp_config_http, "get_weather_forecast"),
    ],
)
async def test_each_server_serves_the_forecast_tool(module, config, tool_name):
    network = config["weather_tools"]["transport"] != "stdio"
    with fixed_ports(8000) if network else _nothing():
        with h.serve_module(f"mcp_servers.{module}", 8000) if network else _nothing():
            async with _transport(config) as streams:
                async with ClientSession(streams[0], streams[1]) as session:
                    info = await session.initialize()
                    tools = (await session.list_tools()).tools
                    result = await session.call_tool(tool_name, {"day": "monday"})
                    bad_day = await session.call_tool(tool_name, {"day": "funday"})
                    after = await session.call_tool(tool_name, {"day": "friday"})
    assert info.serverInfo.name == "Weather_Forecast"
    assert [t.name for t in tools] == [tool_name]
    assert tools[0].description.startswith("Get the weather forecast for a specific day of the week.")
    assert (result.isError, result.content[0].text) == (False, get_weather_forecast("monday"))
    # A day outside the seven fails that call; the server goes on serving.
    assert bad_day.isError
    assert after.content[0].text == get_weather_forecast("friday")


@pytest.mark.parametrize(("module", "config"), [
    ("mcp_server_sse", configs.mcp_config_sse),
    ("mcp_server_http", configs.mcp_config_http),
])
@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM])
async def test_a_network_server_stopped_after_a_session_ends_quietly(module, config, stop):
    with fixed_ports(8000), h.serve_module(f"mcp_servers.{module}", 8000) as server:
        async with _transport(config) as streams:
            async with ClientSession(streams[0], streams[1]) as session:
                await session.initialize()
                await session.list_tools()
        server.send_signal(stop)
        status = await asyncio.to_thread(server.wait, 60)
        log = server.log()
    assert status == 0, log
    # A traceback printed at the end (the log's own records are JSON lines).
    assert not [line for line in log.splitlines() if line.startswith("Traceback")], log


def test_loading_a_server_module_serves_nothing():
    code = (
        "import importlib\n"
        "for name in ('stdio', 'sse', 'http'):\n"
        "    m = importlib.import_module('vesk_agents.examples.mcp_servers.mcp_server_' + name)\n"
        "    print(m.mcp.name, m.mcp.settings.host, m.mcp.settings.port)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], env=h.program_env(), capture_output=True, text=True,
                          timeout=scaled(120))
    assert done.returncode == 0, done.stderr
    # Network servers bind the loopback address by default.
    assert done.stdout.splitlines() == ["Weather_Forecast 127.0.0.1 8000"] * 3


class _nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False
