"""The LangChain MCP client against servers that fail while a call runs: a call is carried out
at most once, a broken connection fails it at once with an error that says its outcome is
unknown, and a call that runs out of time is cancelled on its server."""

import asyncio
import contextlib
import os
import signal
import urllib.parse

import pytest
from langchain_core.messages import ToolMessage

import mcp_servers
from loopback_proxy import LoopbackProxy

from vesk_tools.mcp.client import MCPConfiguration, MCPOutcomeUnknownError, MCPTool
from vesk_tools.mcp.client.langchain import LangchainMCPClient

# Far above what a broken connection may take to end a call, far below the calls' own bound.
HANG = 15


async def tools_of(settings):
    return {tool.name: tool for tool in await LangchainMCPClient({"s": settings}).get_tools()}


async def wait_for_entry(ledger, entry):
    await asyncio.to_thread(mcp_servers.wait_for_entry, ledger, entry)


@contextlib.contextmanager
def proxied(transport, ledger):
    """The test server over `transport` behind a loopback proxy: (settings through the proxy, proxy)."""
    with mcp_servers.serve_http(transport, ledger=ledger) as settings:
        url = urllib.parse.urlsplit(settings["url"])
        with LoopbackProxy(url.port).running() as proxy:
            yield {**settings, "url": proxy.url(url.path)}, proxy


def kill_stdio_server(starts):
    def kill():
        (pid,) = mcp_servers.started(starts)
        os.kill(pid, signal.SIGKILL)
    return kill


def assert_outcome_unknown(error, tool):
    assert isinstance(error, MCPOutcomeUnknownError) and error.server == "s"
    assert str(error).startswith(
        f"The connection to MCP server 's' broke before it could answer the call of tool '{tool}'; the outcome is "
        "unknown, it may have been carried out (")


@pytest.mark.parametrize("fault", ["stdio server killed", "streamable-http server killed", "sse connection cut",
                                   "streamable-http connection cut"])
async def test_a_call_whose_connection_breaks_mid_call_ran_once_and_fails_at_once(fault, tmp_path):
    ledger, starts = tmp_path / "ledger", tmp_path / "starts"
    with contextlib.ExitStack() as stack:
        if fault == "stdio server killed":
            settings, break_it = mcp_servers.stdio_config(starts, ledger), kill_stdio_server(starts)
        elif fault == "streamable-http server killed":
            settings, process = stack.enter_context(mcp_servers.serve_http_process("streamable-http", ledger=ledger))
            break_it = process.kill
        else:
            settings, proxy = stack.enter_context(proxied(fault.split()[0], ledger))
            break_it = proxy.cut
        tools = await tools_of(settings)

        call = asyncio.ensure_future(tools["record_and_hold"].ainvoke({"entry": "held"}))
        await wait_for_entry(ledger, "held")
        break_it()
        with pytest.raises(MCPOutcomeUnknownError) as raised:
            await asyncio.wait_for(call, HANG)
        assert_outcome_unknown(raised.value, "record_and_hold")

        if fault != "streamable-http server killed":
            # The next call opens a new session (a new stdio server) and runs once.
            assert await tools["record"].ainvoke({"entry": "next"}) == "next"
    assert mcp_servers.ledger_entries(ledger) == ["held"] + ([] if fault == "streamable-http server killed" else
                                                             ["next"])


async def test_a_tool_that_ends_its_stdio_server_ran_once_and_fails(tmp_path):
    ledger = tmp_path / "ledger"
    tools = await tools_of(mcp_servers.stdio_config(ledger=ledger))

    with pytest.raises(MCPOutcomeUnknownError) as raised:
        await asyncio.wait_for(tools["record_and_crash"].ainvoke({"entry": "crashed"}), HANG)

    assert_outcome_unknown(raised.value, "record_and_crash")
    assert await tools["record"].ainvoke({"entry": "next"}) == "next"
    assert mcp_servers.ledger_entries(ledger) == ["crashed", "next"]


async def test_every_call_waiting_when_its_stdio_server_ends_is_told_the_connection_closed(tmp_path):
    ledger = tmp_path / "ledger"
    tools = await tools_of(mcp_servers.stdio_config(ledger=ledger))
    held = [asyncio.ensure_future(tools["record_and_hold"].ainvoke({"entry": f"held {n}"})) for n in range(3)]
    for n in range(3):
        await wait_for_entry(ledger, f"held {n}")

    failures = await asyncio.wait_for(asyncio.gather(
        *held, tools["record_and_crash"].ainvoke({"entry": "crashed"}), return_exceptions=True), HANG)

    for failure, tool in zip(failures, ["record_and_hold"] * 3 + ["record_and_crash"]):
        assert_outcome_unknown(failure, tool)
        assert str(failure).endswith("(the connection ended: McpError: Connection closed)")
    assert sorted(mcp_servers.ledger_entries(ledger)) == ["crashed", "held 0", "held 1", "held 2"]


async def test_a_502_in_place_of_the_answer_fails_the_call_once_and_the_session_goes_on(tmp_path):
    ledger = tmp_path / "ledger"
    with proxied("streamable-http", ledger) as (settings, proxy):
        tools = await tools_of(settings)
        proxy.replace_answer_with_502(b'"tools/call"')

        with pytest.raises(MCPOutcomeUnknownError) as raised:
            await asyncio.wait_for(tools["record"].ainvoke({"entry": "once"}), HANG)
        assert "502 Bad Gateway" in str(raised.value) and proxy.replaced.is_set()
        assert_outcome_unknown(raised.value, "record")

        assert await tools["record"].ainvoke({"entry": "twice"}) == "twice"
    assert mcp_servers.ledger_entries(ledger) == ["once", "twice"]


async def test_a_listing_whose_connection_broke_is_listed_again(tmp_path):
    starts = tmp_path / "starts"
    settings = mcp_servers.stdio_config(starts)
    client = LangchainMCPClient({"s": settings})
    assert "echo" in {tool.name for tool in await client.get_tools()}
    (pid,) = mcp_servers.started(starts)

    os.kill(pid, signal.SIGKILL)

    assert "echo" in {tool.name for tool in await client.get_tools()}
    assert len(mcp_servers.started(starts)) == 2


@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable-http"])
async def test_a_call_that_runs_out_of_time_is_cancelled_on_its_server(transport, tmp_path):
    ledger = tmp_path / "ledger"
    with contextlib.ExitStack() as stack:
        settings = (mcp_servers.stdio_config(ledger=ledger) if transport == "stdio"
                    else stack.enter_context(mcp_servers.serve_http(transport, ledger=ledger)))
        tools = await tools_of(settings)
        # Bounded in a client of its own, on the session the first one opened.
        bounded = MCPConfiguration.from_settings({**settings, "timeout": 2})
        waiting = LangchainMCPClient({"s": bounded})._process_tool(MCPTool(name="wait_forever"), bounded)

        answer = await waiting.ainvoke(
            {"type": "tool_call", "name": "wait_forever", "args": {}, "id": "c1"})

        assert isinstance(answer, ToolMessage) and answer.status == "error"
        assert answer.content == ("Timed out after 2 s waiting for MCP server 's' to answer the call of tool "
                                  "'wait_forever'")
        await wait_for_entry(ledger, "wait_forever cancelled")
        # The session stays open and in use.
        assert await tools["record"].ainvoke({"entry": "after"}) == "after"
