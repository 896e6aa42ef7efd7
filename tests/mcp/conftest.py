"""Fixtures of the MCP client tests: the test MCP server over each transport."""

import pathlib
import sys

import pytest

_HERE = str(pathlib.Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

import mcp_servers  # noqa: E402


@pytest.fixture
def stdio_server():
    """Settings of the test server over stdio (each session starts its own process)."""
    return mcp_servers.stdio_config()


@pytest.fixture(scope="session", params=["sse", "streamable-http"])
def http_server(request):
    """Settings of the test server running over SSE, then over streamable HTTP."""
    with mcp_servers.serve_http(request.param) as settings:
        yield settings
