"""A stdio session cancelled while its server starts leaves nothing behind: its transport's memory
streams are closed (the garbage collector finds none to warn of), no server process is dropped
while it runs, and a session opened next works. Both transports: a session for one request (the
ADK agent's) and a lasting one (held by the shared session of the graph agent's tools)."""

import asyncio
import gc
import pathlib
import sys
import warnings

import pytest

from vesk_tools.mcp.client import create_session

_MCP_TESTS = str(pathlib.Path(__file__).resolve().parents[1] / "mcp")
if _MCP_TESTS not in sys.path:
    sys.path.insert(0, _MCP_TESTS)

import mcp_servers  # noqa: E402


async def opened(settings, lasting):
    async with create_session(settings, lasting=lasting) as session:
        await session.initialize()
        return (await session.call_tool("echo", {"text": "x"})).content[0].text


# The opening is cut after this many turns of the loop: at the first awaits of the server's start
# (before its process exists, then while asyncio starts it), well before a started server could
# answer the initialisation.
TURNS = [1, 2, 3]


@pytest.mark.parametrize("lasting", [False, True], ids=["one request", "lasting"])
async def test_a_session_cancelled_while_its_stdio_server_starts_leaves_nothing_open(lasting, tmp_path):
    settings = mcp_servers.stdio_config(tmp_path / "starts")
    gc.collect()  # what earlier tests of this process left is not this test's
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        for turns in TURNS:
            opening = asyncio.create_task(opened(settings, lasting))
            for _ in range(turns):
                await asyncio.sleep(0)
            opening.cancel()
            with pytest.raises(asyncio.CancelledError):
                await opening
            del opening
        gc.collect()
    assert [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)] == []
    assert await opened(settings, lasting) == "x"
