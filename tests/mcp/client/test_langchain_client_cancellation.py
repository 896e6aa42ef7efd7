"""A call cancelled as its answer comes (while its server writes it, or as the client hands it
over), on a session that other calls share: it ends cancelled and its answer is dropped, while
the session and the other calls go on."""

import asyncio
import contextlib

import pytest
from anyio.streams.memory import MemoryObjectSendStream
from mcp.types import JSONRPCResponse

import mcp_servers

from vesk_tools.mcp.client.langchain import LangchainMCPClient


class HandOver:
    """The moment the session hands the answer whose text is `text` to the request that waits
    for it (a send on that request's answer stream), held open until `go_on` is set."""

    def __init__(self, text):
        self.text = text
        self.reached = asyncio.Event()
        self.go_on = asyncio.Event()
        self.stream = None

    def holds(self, item):
        return (not self.reached.is_set() and isinstance(item, JSONRPCResponse)
                and [content.get("text") for content in item.result.get("content", [])] == [self.text])

    async def closed(self):
        """Whether the answer's stream has been closed by its request, within a few turns of the loop."""
        for _ in range(100):
            if self.stream.statistics().open_send_streams == 0:
                return True
            await asyncio.sleep(0)
        return False


@pytest.fixture
def hand_over(monkeypatch):
    held = HandOver("cancelled")
    send = MemoryObjectSendStream.send

    async def held_send(stream, item):
        if held.holds(item):
            held.stream = stream
            held.reached.set()
            await held.go_on.wait()
        await send(stream, item)

    monkeypatch.setattr(MemoryObjectSendStream, "send", held_send)
    return held


async def cancel_as_its_answer_is_handed_over(tools, ledger, hand_over, session):
    cancelled = asyncio.ensure_future(tools["record"].ainvoke({"entry": "cancelled"}))
    await hand_over.reached.wait()
    cancelled.cancel()
    with pytest.raises(asyncio.CancelledError):
        await cancelled
    assert await hand_over.closed()
    hand_over.go_on.set()
    return ["cancelled"]


async def cancel_while_its_server_writes_the_answer(tools, ledger, hand_over, session):
    cancelled = asyncio.ensure_future(tools["record_with_held_answer"].ainvoke({"entry": "cancelled"}))
    await asyncio.to_thread(mcp_servers.wait_for_entry, ledger, "cancelled answering")
    cancelled.cancel()
    with pytest.raises(asyncio.CancelledError):
        await cancelled
    # Whatever the client tells the server about the cancelled call, it tells before this call
    # reaches the server, which reads a stdio session in order.
    assert await tools["session_number"].ainvoke({}) == session
    mcp_servers.release(ledger, "cancelled")
    return ["cancelled answering"]


@pytest.mark.parametrize(("transport", "cancel"), [
    ("stdio", cancel_as_its_answer_is_handed_over),
    ("streamable-http", cancel_as_its_answer_is_handed_over),
    ("stdio", cancel_while_its_server_writes_the_answer),
])
async def test_a_call_cancelled_as_its_answer_comes_leaves_the_session_and_the_other_calls(
        transport, cancel, hand_over, tmp_path):
    ledger = tmp_path / "ledger"
    with contextlib.ExitStack() as stack:
        settings = (mcp_servers.stdio_config(ledger=ledger) if transport == "stdio"
                    else stack.enter_context(mcp_servers.serve_http(transport, ledger=ledger)))
        tools = {tool.name: tool for tool in await LangchainMCPClient({"s": settings}).get_tools()}
        session = await tools["session_number"].ainvoke({})
        others = [asyncio.ensure_future(tools["record_until_released"].ainvoke({"entry": entry}))
                  for entry in ("first", "second")]
        for entry in ("first", "second"):
            await asyncio.to_thread(mcp_servers.wait_for_entry, ledger, entry)

        entries = await cancel(tools, ledger, hand_over, session)
        for entry in ("first", "second"):
            mcp_servers.release(ledger, entry)

        assert await asyncio.gather(*others) == ["first", "second"]
        assert await tools["session_number"].ainvoke({}) == session
    assert sorted(mcp_servers.ledger_entries(ledger)) == sorted(entries + ["first", "second"])
