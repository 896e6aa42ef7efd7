"""The MCP example programs of both agent kinds, over every transport, as single
answers and as streams, against the demo MCP servers. Programs run from a
scratch directory, so the stdio ones start their server from anywhere."""

import pytest

import harness as h
from fixed_ports import fixed_ports
from vesk_agents.examples.tools.weather_forecast_tool import get_weather_forecast

QUERY = "What's the weather forecast for monday?"
FORECAST = get_weather_forecast("monday")
SERVERS = {"sse": "mcp_servers.mcp_server_sse", "http": "mcp_servers.mcp_server_http"}
# The model calls the one MCP tool it is offered, then answers with its result.
ADK_REPLIES = [h.adk_call_first_tool({"day": "monday"}), h.adk_answer_from_tool("{result}")]
OPENAI_REPLIES = [h.call_first_tool({"day": "monday"}), h.answer_from_tool("{result}")]
ADK_LABELS = {"sse": ("GoogleADKMCPSSE", "SSE", "SSE"), "stdio": ("GoogleADKMCPStdio", "stdio", "Stdio")}


def expected_output(kind, transport, stream):
    f = FORECAST
    if kind == "google_adk":
        if transport == "http":
            return f if stream else f"Response: {f}\n"
        name, running, end = ADK_LABELS[transport]
        if stream:
            return (f"--- Agent: {name}Stream ---\nQuery: {QUERY}\n\nRunning arun_stream with MCP {running} tools...\n"
                    f"Streaming response:\n{f}\n--- End of Google ADK MCP {end} Streaming Example ---\n")
        return (f"--- Agent: {name} ---\nQuery: {QUERY}\n\nRunning arun with MCP {running} tools...\n"
                f"[arun] Final Response: {f}\n--- End of Google ADK MCP {end} Example ---\n")
    if kind == "langchain":
        if not stream:
            return f"{f}\n"
        return f if transport == "http" else f"{f}{f}\n"
    if transport == "http":
        return f if stream else f"Response: {f}\n"
    if stream:
        return f"\nQuery: {QUERY}\nStreaming response:\n{f}\nFull response collected: {f}\n"
    return f"\nQuery: {QUERY}\nResponse: {f}\n"


@pytest.fixture(scope="module", params=["stdio", "sse", "http"])
def transport(request):
    """The transport of the programs under test, with its demo server running
    (the stdio programs start theirs)."""
    if request.param == "stdio":
        yield request.param
        return
    with fixed_ports(8000), h.serve_module(SERVERS[request.param], 8000):
        yield request.param


@pytest.mark.parametrize("stream", [False, True], ids=["answer", "stream"])
@pytest.mark.parametrize("kind", ["google_adk", "langchain", "langgraph"])
def test_program_answers_with_the_demo_server(transport, kind, stream, openai_server, run_example):
    program = f"hello_world_{kind}_mcp_{transport}" + ("_stream" if stream else "")
    if kind == "google_adk":
        run = run_example(program, adk=ADK_REPLIES)
    else:
        openai_server.script(*OPENAI_REPLIES)
        run = run_example(program)
    assert run.returncode == 0, run.stderr
    assert run.stdout == expected_output(kind, transport, stream)
