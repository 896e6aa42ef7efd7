"""The stock A2A server and the integration client that gives one agent an SSE
MCP tool and the remote stock agent as tools."""

import json
import urllib.request

from fixed_ports import fixed_ports
from harness import answer_from_tool, serve_module, tool_call

WEATHER = [tool_call("get_weather_forecast", {"day": "monday"}), answer_from_tool("Forecast: {result}")]
STOCK = [tool_call("get_stock_price", {"symbol": "AAPL"}), answer_from_tool("AAPL quote: {result}")]


def test_both_servers_connected(openai_server, run_example):
    openai_server.script(*WEATHER, *STOCK)
    env = {"OPENAI_BASE_URL": openai_server.base_url}
    with fixed_ports(8000, 8002), serve_module("mcp_servers.mcp_server_sse", 8000), \
            serve_module("hello_world_stock_a2a_server", 8002, env=env):
        card = json.load(urllib.request.urlopen("http://127.0.0.1:8002/.well-known/agent.json"))
        run = run_example("hello_world_a2a_mcp_langgraph")
    assert run.returncode == 0, run.stderr
    assert card["url"] == "http://localhost:8002"
    assert [s["id"] for s in card["skills"]] == ["get_stock_price", "get_stock_news"]
    lines = run.stdout.splitlines()
    assert lines[:8] == [
        "", "Creating LangGraphAgent...",
        "", "Connecting to MCP server on port 8000...", "✅ Successfully connected to MCP server: weather_tools",
        "", "Connecting to A2A server on port 8002...", "Discovering A2A agents...",
    ]
    assert lines[8:11] == ["Discovered 1 A2A agents", "Registering A2A agent: StockAgent",
                           "✅ Successfully registered A2A agent"]
    assert "✅ Response: Forecast: Weather forecast for Monday: " in run.stdout
    assert lines[-3:-1] == ["", "Query: What is the current stock price of AAPL?"]
    assert lines[-1].startswith("✅ Response: AAPL quote: ") and "'symbol': 'AAPL'" in lines[-1]
    # The remote agent got the tool's text, not the printed question.
    assert any("Get current stock price for AAPL" in json.dumps(r["messages"]) for r in openai_server.requests[2:])


def test_no_server_running(openai_server, run_example):
    with fixed_ports(8000, 8002):
        run = run_example("hello_world_a2a_mcp_langgraph")
    # Registering the MCP server does not connect: the weather test reports the failure, the stock test is skipped.
    assert run.returncode == 1
    lines = run.stdout.splitlines()
    assert "✅ Successfully connected to MCP server: weather_tools" in lines
    assert lines[lines.index("Discovered 0 A2A agents") + 1] == "⚠️ No A2A agents discovered"
    assert any(line.startswith("❌ Error testing MCP weather tool: ") for line in lines)
    assert lines[-2:] == ["", "Skipping Stock Agent tests - A2A server not connected"]


def test_missing_openai_key(run_example):
    run = run_example("hello_world_a2a_mcp_langgraph", env={"OPENAI_API_KEY": ""})
    assert run.returncode == 1
    assert run.stdout == "\nError: OPENAI_API_KEY environment variable not set\n"
    assert "ValueError: OPENAI_API_KEY environment variable not set" in run.stderr
