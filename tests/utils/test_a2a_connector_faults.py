"""A2AConnector against misbehaving servers on 127.0.0.1: silent, stalled after the headers, failing with an
HTTP error, answering with a JSON-RPC error, or ending a reply before its task finished. Every call ends with
an error result naming what went wrong; none waits longer than its timeout."""

import asyncio
import contextlib

import pytest
from a2a.types import TaskState

from a2a_servers import agent_card
from a2a_servers import events as ev
from vesk_agents.utils.a2a_connector import A2AConnector

SSE_HEADERS = (b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
               b"transfer-encoding: chunked\r\n\r\n")
HTTP_500 = (b"HTTP/1.1 500 Internal Server Error\r\ncontent-type: text/plain\r\ncontent-length: 5\r\n"
            b"connection: close\r\n\r\noops!")


@contextlib.asynccontextmanager
async def raw_server(answer: bytes | None):
    """A TCP server that reads the request, writes `answer` (None: nothing) and then keeps the connection open."""
    connections = []

    async def serve(reader, writer):
        connections.append(writer)
        await reader.readuntil(b"\r\n\r\n")
        if answer is not None:
            writer.write(answer)
            await writer.drain()
        with contextlib.suppress(Exception):
            await reader.read()  # until the client goes away

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    try:
        yield agent_card(f"http://127.0.0.1:{port}/", name="Misbehaving")
    finally:
        for writer in connections:
            writer.close()
        server.close()
        await server.wait_closed()


@pytest.mark.parametrize("answer", [None, SSE_HEADERS], ids=["silent server", "headers then nothing"])
async def test_a_server_that_stops_answering_ends_the_call_at_the_timeout(answer):
    async with raw_server(answer) as card:
        streamed = [r async for r in A2AConnector.astream_to_agent(card, "hello", http_kwargs={"timeout": 0.3})]
        merged = await A2AConnector.asend_to_agent(card, "hello", http_kwargs={"timeout": 0.3})
        blocking = await asyncio.to_thread(A2AConnector.send_to_agent, card, "hello", http_kwargs={"timeout": 0.3})
    [only] = streamed
    assert (only["status"], only["error_type"]) == ("error", "client_side_exception")
    expected = f"Timed out after 0.3 s waiting for the remote agent at {card.url} to send more of its reply"
    assert only["content"] == expected
    for result in (merged, blocking):
        assert (result["status"], result["content"]) == ("error", expected)


async def test_an_http_error_is_reported_with_its_real_status():
    async with raw_server(HTTP_500) as card:
        [only] = [r async for r in A2AConnector.astream_to_agent(card, "hello")]
        merged = await A2AConnector.asend_to_agent(card, "hello")
    assert only["status"] == "error"
    assert only["content"] == "HTTP Error 500: Internal Server Error"
    assert merged["content"] == "HTTP Error 500: Internal Server Error"


async def test_a_json_rpc_error_reply_is_an_error_result_with_its_code(a2a_server):
    server = a2a_server(lambda ctx: [ev.status(ctx, TaskState.working, "Thinking"),
                                     ev.rpc_error("quota exhausted", code=-32050)])
    merged = await A2AConnector.asend_to_agent(server.card, "hello")
    assert (merged["status"], merged["content"]) == ("error", "Remote agent error -32050: quota exhausted")


async def test_a_reply_that_ends_before_its_task_is_an_error_that_keeps_what_came(a2a_server):
    server = a2a_server(lambda ctx: [ev.status(ctx, TaskState.working, "Halfway there"),
                                     ev.text_artifact(ctx, "part one", name="notes", artifact_id="n1",
                                                      last_chunk=True)])
    streamed = [r async for r in A2AConnector.astream_to_agent(server.card, "hello")]
    merged = await A2AConnector.asend_to_agent(server.card, "hello")
    assert streamed[0]["content"] == "Halfway there"
    last = streamed[-1]
    assert (last["status"], last["error_type"], last["task_state"], last["final"]) == (
        "error", "remote_task_unfinished", "working", True)
    assert last["content"] == ("The remote task did not finish: its reply ended in state working without a final "
                               "event. Last update: Halfway there")
    assert last["task_id"] == server.executor.contexts[0].task_id
    assert (merged["status"], merged["task_state"], merged["content"]) == ("error", "working", last["content"])
    assert merged["task_id"] == server.executor.contexts[1].task_id
    assert [a["artifact_id"] for a in merged["artifacts"]] == [a["artifact_id"] for a in last["artifacts"]] == ["n1"]


async def test_a_finished_reply_is_no_error(a2a_server):
    server = a2a_server(lambda ctx: [ev.status(ctx, TaskState.working, "Halfway there"),
                                     ev.status(ctx, TaskState.input_required, "Which city?", final=True)])
    merged = await A2AConnector.asend_to_agent(server.card, "hello")
    assert (merged["status"], merged["task_state"]) == ("success", "input-required")
