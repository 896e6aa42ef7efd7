"""A call whose caller is cancelled. Alone on its session, it is cancelled on its server too,
and a call made right after runs once, also when the server ended its session on the notice.
While other calls wait on the session, it is not: cancelled as its answer comes (while its
server writes it, or as the client hands it over) or before, it ends cancelled and its answer is
dropped, while the session and the other calls go on."""

import asyncio
import contextlib
import json
import uuid

import httpx
import pytest
from anyio.streams.memory import MemoryObjectSendStream
from mcp.types import JSONRPCResponse

import mcp_servers
from a2a_servers import A2AServer
from bounds import scaled
from scripted_models import ScriptedOpenAIChatModel, final_answer, tool_call_message

from vesk_agents.agent import LangGraphReactAgent
from vesk_tools.mcp.client import session as session_module
from vesk_tools.mcp.client.langchain import LangchainMCPClient
from vesk_tools.mcp.client.session import Session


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


async def tools_of(settings):
    return {tool.name: tool for tool in await LangchainMCPClient({"s": settings}).get_tools()}


async def wait_for_entry(ledger, entry):
    await asyncio.to_thread(mcp_servers.wait_for_entry, ledger, entry)


async def task_cancelled(settings, ledger):
    call = asyncio.ensure_future((await tools_of(settings))["record_until_released"].ainvoke({"entry": "lone"}))
    await wait_for_entry(ledger, "lone")
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call


async def timeout_block(settings, ledger):
    tool = (await tools_of(settings))["record_until_released"]
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(None) as bound:
            call = asyncio.ensure_future(tool.ainvoke({"entry": "lone"}))
            await wait_for_entry(ledger, "lone")
            bound.reschedule(asyncio.get_running_loop().time())
            await call


def agent_calling_the_tool(settings):
    model = ScriptedOpenAIChatModel(responses=[
        tool_call_message(("record_until_released", {"entry": "lone"}, "call_1")), final_answer("unreached")])
    agent = LangGraphReactAgent(name="mcp", instruction="Use tools.", model=model)
    agent.add_mcp_server({"s": settings})
    return agent


def rpc(method, params):
    return {"jsonrpc": "2.0", "id": str(uuid.uuid4()), "method": method, "params": params}


async def served_and_cancelled(settings, ledger):
    # The served run makes its call on the session of the server's own loop.
    server = A2AServer(agent_calling_the_tool(settings)).start()
    try:
        async with httpx.AsyncClient(timeout=scaled(30)) as http:
            message = {"kind": "message", "role": "user", "parts": [{"kind": "text", "text": "go"}],
                       "messageId": str(uuid.uuid4())}
            started = asyncio.get_running_loop().create_future()

            async def read_stream():
                async with http.stream("POST", server.url, json=rpc("message/stream", {"message": message})) as reply:
                    async for line in reply.aiter_lines():
                        if line.startswith("data:") and not started.done():
                            result = json.loads(line[5:])["result"]
                            started.set_result(result.get("taskId") or result["id"])

            reading = asyncio.ensure_future(read_stream())
            async with asyncio.timeout(scaled(30)):  # bounded, in case the stream ends before its first event
                task_id = await started
            await wait_for_entry(ledger, "lone")
            answer = (await http.post(server.url, json=rpc("tasks/cancel", {"id": task_id}))).json()
            assert answer["result"]["status"]["state"] == "canceled"
            await reading
    finally:
        server.stop()


def agent_run(entry_point):
    async def cancel(settings, ledger):
        agent = agent_calling_the_tool(settings)

        async def run():
            if entry_point == "arun":
                return await agent.arun("go")
            return [chunk async for chunk in getattr(agent, entry_point)("go")]

        running = asyncio.ensure_future(run())
        await wait_for_entry(ledger, "lone")
        running.cancel()
        with pytest.raises(asyncio.CancelledError):
            await running
    return cancel


@pytest.mark.parametrize("transport", ["stdio", "streamable-http"])
@pytest.mark.parametrize("cancel", [task_cancelled, timeout_block, agent_run("arun"), agent_run("arun_stream"),
                                    agent_run("arun_a2a_stream"), served_and_cancelled],
                         ids=["task.cancel", "asyncio.timeout", "arun", "arun_stream", "arun_a2a_stream", "served"])
async def test_a_lone_call_whose_caller_is_cancelled_is_stopped_on_its_server(transport, cancel, tmp_path):
    ledger = tmp_path / "ledger"
    with mcp_servers.serve(transport, ledger) as settings:
        tools = await tools_of(settings)
        session = await tools["session_number"].ainvoke({})

        await cancel(settings, ledger)

        await wait_for_entry(ledger, "lone cancelled")
        assert await tools["session_number"].ainvoke({}) == session
    assert mcp_servers.ledger_entries(ledger) == ["lone", "lone cancelled"]


@pytest.fixture
def answers(monkeypatch):
    """The texts of the answers that reach the client's sessions, those nobody waits for included:
    texts -> an event set once an answer with them has come."""
    came: dict[tuple, asyncio.Event] = {}
    handle = Session._handle_response

    async def noting(session, message):
        result = getattr(message.message.root, "result", None) or {}
        came.setdefault(tuple(content.get("text") for content in result.get("content", [])), asyncio.Event()).set()
        await handle(session, message)

    monkeypatch.setattr(Session, "_handle_response", noting)
    return lambda *texts: came.setdefault(texts, asyncio.Event())


@pytest.mark.parametrize("transport", ["stdio", "streamable-http"])
async def test_a_call_cancelled_while_another_waits_runs_to_its_end_on_its_server(transport, answers, tmp_path):
    ledger = tmp_path / "ledger"
    with mcp_servers.serve(transport, ledger) as settings:
        tools = await tools_of(settings)
        session = await tools["session_number"].ainvoke({})
        waiting = asyncio.ensure_future(tools["record_until_released"].ainvoke({"entry": "waiting"}))
        await wait_for_entry(ledger, "waiting")
        cancelled = asyncio.ensure_future(tools["record_until_released"].ainvoke({"entry": "cancelled"}))
        await wait_for_entry(ledger, "cancelled")

        cancelled.cancel()
        with pytest.raises(asyncio.CancelledError):
            await cancelled
        # A notice would have reached the server before this call, which a stdio server reads
        # after it, and an HTTP server after the notice's POST was accepted.
        assert await tools["session_number"].ainvoke({}) == session
        mcp_servers.release(ledger, "cancelled")
        # Its answer comes (and is dropped): the server ran it to its end (bounded, in case it never comes).
        async with asyncio.timeout(scaled(30)):
            await answers("cancelled").wait()
        mcp_servers.release(ledger, "waiting")

        assert await waiting == "waiting"
        assert await tools["session_number"].ainvoke({}) == session
    assert mcp_servers.ledger_entries(ledger) == ["waiting", "cancelled"]


@pytest.mark.parametrize("transport", ["stdio", "streamable-http"])
@pytest.mark.parametrize("made", ["after the cancelled caller heard", "as the call is cancelled"])
async def test_a_call_made_right_after_a_lone_call_cancelled_as_its_server_writes_the_answer_runs_once(
        transport, made, tmp_path):
    ledger = tmp_path / "ledger"
    with mcp_servers.serve(transport, ledger) as settings:
        tools = await tools_of(settings)
        session = await tools["session_number"].ainvoke({})
        cancelled = asyncio.ensure_future(tools["record_with_held_answer"].ainvoke({"entry": "cancelled"}))
        await wait_for_entry(ledger, "cancelled answering")

        # The notice meets the answer that the server holds on its way out, and the server
        # ends its session on it; the next call is neither lost nor sent twice.
        cancelled.cancel()
        if made == "as the call is cancelled":
            nxt = asyncio.ensure_future(tools["record"].ainvoke({"entry": "next"}))
        with pytest.raises(asyncio.CancelledError):
            await cancelled
        if made == "after the cancelled caller heard":
            nxt = asyncio.ensure_future(tools["record"].ainvoke({"entry": "next"}))

        assert await nxt == "next"
        assert await tools["session_number"].ainvoke({}) != session
    assert mcp_servers.ledger_entries(ledger) == ["cancelled answering", "next"]


@pytest.mark.parametrize("transport", ["stdio", "streamable-http"])
@pytest.mark.parametrize("ping", ["never answered", "answered late"])
async def test_after_a_cancel_a_server_that_does_not_answer_the_ping_gets_the_next_call_once_on_a_new_session(
        transport, ping, monkeypatch, tmp_path):
    # The ping's bound, short here (the test does not wait out the default), yet well beyond the
    # bound of the hasty client's call, which starts the check and so ends first. The two clients
    # differ only in their bound, so they share one session.
    monkeypatch.setattr(session_module, "_PING_TIMEOUT", scaled(4))
    hasty_timeout = scaled(1)
    ledger = tmp_path / "ledger"
    with mcp_servers.serve(transport, ledger, hold_pings=True) as settings:
        tools = await tools_of({**settings, "timeout": scaled(30)})
        hasty = (await tools_of({**settings, "timeout": hasty_timeout}))["record"]
        session = await tools["session_number"].ainvoke({})
        await task_cancelled(settings, ledger)
        await wait_for_entry(ledger, "lone cancelled")

        assert await hasty.ainvoke({"entry": "hasty"}) == (
            f"Timed out after {hasty_timeout:g} s waiting for MCP server 's' to answer the ping sent after a "
            "cancellation notice, before it was asked to answer the call of tool 'record': the request was not sent")
        assert await tools["record"].ainvoke({"entry": "next"}) == "next"
        assert await tools["session_number"].ainvoke({}) != session
        if ping == "answered late":
            mcp_servers.release(ledger, "ping")
    assert mcp_servers.ledger_entries(ledger) == ["lone", "lone cancelled", "ping", "next"]
