"""A2AConnector against servers whose card does not stream: a server made of the A2A SDK's pieces (which
refuses message/stream to such a card), this package's own served agents, and scripted JSON-RPC servers.
The client sends one blocking message/send, reads a task that has not ended again with tasks/get, and reads
the reply as the streamed road reads the same task; a JSON-RPC error in place of a stream is the call's
error result, whatever the card says."""

import asyncio
import contextlib
import json
import pathlib
import re
import socket
import struct
import sys

import pytest
from a2a.server.tasks import InMemoryTaskStore
from a2a.types import AgentCapabilities, TaskState

_HERE = str(pathlib.Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

import scripted_adk_models as sam  # noqa: E402
import test_a2a_connector_message_replies as message_replies  # noqa: E402
import test_a2a_connector_own_servers as own  # noqa: E402
import test_a2a_connector_sdk_servers as sdk  # noqa: E402
from a2a_servers import BackgroundExecutor, UpdaterExecutor, agent_card, closed_port_card  # noqa: E402
from a2a_servers import events as ev  # noqa: E402
from test_a2a_connector_faults import raw_server  # noqa: E402
from test_a2a_connector_transport import http_clients  # noqa: E402, F401  (a fixture)
from vesk_agents.agent.google_adk_agent import create_a2a_tool  # noqa: E402
from vesk_agents.utils.a2a_connector import A2AConnector  # noqa: E402
from vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager  # noqa: E402


def methods(server):
    return [body["method"] for body in server.requests]


async def read_all(card, query="hello"):
    """The three entry points' results for one query: astream_to_agent's list, asend_to_agent's, send_to_agent's."""
    streamed = [r async for r in A2AConnector.astream_to_agent(card, query)]
    merged = await A2AConnector.asend_to_agent(card, query)
    blocking = await asyncio.to_thread(A2AConnector.send_to_agent, card, query)
    return streamed, merged, blocking


def without_card_streaming(card):
    return card.model_copy(update={"capabilities": AgentCapabilities(streaming=False)})


# ---------------------------------------------------------------- a server of the SDK's pieces

@pytest.mark.parametrize("ending", list(sdk.ENDINGS))
async def test_each_ending_reads_as_its_streamed_reply(a2a_server, ending):
    play, state, content, artifacts = sdk.ENDINGS[ending]
    server = a2a_server(UpdaterExecutor(play), name="SDK Agent", streaming=False)

    streamed, merged, blocking = await read_all(server.card)

    assert len(streamed) == 1  # the one reply of a blocking send
    for result, context in zip((streamed[0], merged, blocking), server.executor.contexts, strict=True):
        assert (result["status"], result["task_state"], result["final"]) == ("success", state, True)
        assert result["content"] == content
        assert result["artifacts"] == artifacts
        assert (result["task_id"], result["context_id"]) == (context.task_id, context.context_id)
        assert result["metadata"]["kind"] == "final_response"
    assert list(merged) == list(blocking) == sdk.FINAL_KEYS
    assert methods(server) == ["message/send"] * 3


@pytest.mark.parametrize(
    "ending, answer",
    [("text then complete()", "The answer is 42."), ("failed(message)", "The quota is exhausted."),
     ("a data artifact", json.dumps(sdk.WEATHER, ensure_ascii=False))],
)
def test_a2a_tool_manager_tools_read_the_answer(a2a_server, ending, answer):
    server = a2a_server(UpdaterExecutor(sdk.ENDINGS[ending][0]), name="SDK Agent", streaming=False)
    [tool] = A2AToolManager().register_resources([server.card])
    assert tool.invoke({"query": "hello"}) == answer


def test_the_adk_agents_a2a_tool_returns_the_final_result(a2a_server):
    play, state, content, artifacts = sdk.ENDINGS["a mixed artifact"]
    server = a2a_server(UpdaterExecutor(play), name="SDK Agent", streaming=False)
    result = create_a2a_tool(server.card).tool._run("hello")
    assert (result["task_state"], result["content"], result["final"], result["artifacts"]) == (
        state, content, True, artifacts)


@pytest.mark.parametrize("reply", list(message_replies.REPLIES))
async def test_a_message_reply_is_the_final_completed_result(a2a_server, reply):
    make, content, artifacts = message_replies.REPLIES[reply]
    server = a2a_server(message_replies.MessageReplyExecutor(make), name="Hello World Agent", streaming=False)
    streamed, merged, blocking = await read_all(server.card, "hi")
    assert len(streamed) == 1
    for result in (streamed[0], merged, blocking):
        assert (result["status"], result["task_state"], result["final"]) == ("success", "completed", True)
        assert (result["content"], result["artifacts"]) == (content, artifacts)
    assert methods(server) == ["message/send"] * 3


@pytest.mark.parametrize("streaming", [False, None], ids=["card says false", "card says nothing"])
async def test_the_request_is_one_blocking_message_send_with_the_streamed_requests_message(a2a_server, streaming):
    server = a2a_server(UpdaterExecutor(sdk.text_then_complete), streaming=streaming)
    options = {"context_id": "ctx-9", "metadata": {"user": "u1", "n": 2}}
    merged = await A2AConnector.asend_to_agent(server.card, {"question": "why?"}, **options)
    assert merged["content"] == "The answer is 42."

    [body] = server.requests
    streamed = A2AConnector._create_streaming_request({"question": "why?"}, options).model_dump(
        mode="json", exclude_none=True)
    assert (body["method"], body["jsonrpc"]) == ("message/send", "2.0")
    assert body["params"]["configuration"] == {"acceptedOutputModes": ["text", "text/plain", "application/json"],
                                               "blocking": True}
    assert body["params"]["metadata"] == streamed["params"]["metadata"] == {"user": "u1", "n": 2}
    sent, expected = body["params"]["message"], streamed["params"]["message"]
    assert {k: v for k, v in sent.items() if k != "messageId"} == {k: v for k, v in expected.items()
                                                                   if k != "messageId"}
    assert sent["contextId"] == "ctx-9"
    assert body["id"] != sent["messageId"]
    assert server.executor.contexts[0].metadata == {"user": "u1", "n": 2}


# ---------------------------------------------------------------- a task that has not ended


async def test_a_task_answered_before_it_ends_is_read_again_until_it_ends(a2a_server):
    def ending(ctx):
        return ev.task(ctx, TaskState.completed, text="Finished in the background.")

    store = InMemoryTaskStore()
    server = a2a_server(BackgroundExecutor(store, ending), streaming=False, task_store=store)
    merged = await A2AConnector.asend_to_agent(server.card, "hello")
    blocking = await asyncio.to_thread(A2AConnector.send_to_agent, server.card, "hello")
    for result, context in zip((merged, blocking), server.executor.contexts, strict=True):
        assert (result["status"], result["task_state"], result["final"]) == ("success", "completed", True)
        assert result["content"] == "Finished in the background."
        assert result["task_id"] == context.task_id
    # Each call posts message/send once, then only reads its task.
    calls = [[]]
    for body in server.requests:
        if body["method"] == "message/send" and calls[-1]:
            calls.append([])
        calls[-1].append(body)
    assert len(calls) == 2
    for call, context in zip(calls, server.executor.contexts, strict=True):
        assert call[0]["method"] == "message/send"
        assert len(call) > 1
        assert {(b["method"], b["params"]["id"]) for b in call[1:]} == {("tasks/get", context.task_id)}


def wire_task(state, text=None, artifacts=None):
    status = {"state": state}
    if text:
        status["message"] = {"kind": "message", "role": "agent", "messageId": f"m-{state}", "taskId": "task-1",
                             "contextId": "ctx-1", "parts": [{"kind": "text", "text": text}]}
    task = {"kind": "task", "id": "task-1", "contextId": "ctx-1", "status": status}
    if artifacts:
        task["artifacts"] = artifacts
    return task


def http_reply(status, body, content_type="application/json"):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    head = (f"HTTP/1.1 {status}\r\ncontent-type: {content_type}\r\ncontent-length: {len(data)}\r\n"
            "connection: close\r\n\r\n")
    return head.encode() + data


@contextlib.asynccontextmanager
async def scripted_rpc(replies):
    """A JSON-RPC server on raw sockets, no A2A SDK, behind a card that does not stream. It answers each
    request with the next of its method's scripted replies (the last one again once they run out): a result,
    an error (a reply holding a "code"), raw HTTP bytes, RESET to reset the connection, or a number of
    seconds to stay silent. Every answer closes its connection. Yields the card and the methods posted."""
    queues = {method: list(answers) for method, answers in replies.items()}
    posted = []

    async def serve(reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            length = int(re.search(rb"content-length: *(\d+)", head, re.IGNORECASE).group(1))
            body = json.loads(await reader.readexactly(length))
            posted.append(body["method"])
            queue = queues[body["method"]]
            reply = queue.pop(0) if len(queue) > 1 else queue[0]
            if reply is RESET:
                writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                           struct.pack("ii", 1, 0))
            elif isinstance(reply, (int, float)):
                await asyncio.sleep(reply)
            elif isinstance(reply, bytes):
                writer.write(reply)
            else:
                answer = {"jsonrpc": "2.0", "id": body["id"], "error" if "code" in reply else "result": reply}
                writer.write(http_reply("200 OK", answer))
            await writer.drain()
        finally:
            writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    try:
        yield agent_card(f"http://127.0.0.1:{port}/", name="Scripted RPC", streaming=False), posted
    finally:
        server.close()
        await server.wait_closed()


RESET = object()
ANSWER = {"artifactId": "a1", "name": "answer", "parts": [{"kind": "text", "text": "Done."}]}
DONE = wire_task("completed", artifacts=[ANSWER])
UNAVAILABLE = http_reply("503 Service Unavailable", b"", "text/plain")
BAD_GATEWAY = http_reply("502 Bad Gateway", b"<html>502 Bad Gateway</html>", "text/html")
NOT_FOUND = {"code": -32001, "message": "Task not found"}

# replies -> the merged result's (status, task_state, content), the methods posted
SCRIPTED = {
    "submitted, working twice, then completed": (
        {"message/send": [wire_task("submitted")],
         "tasks/get": [wire_task("working", "Still on it."), wire_task("working", "Nearly."), DONE]},
        ("success", "completed", "Done."), ["message/send", "tasks/get", "tasks/get", "tasks/get"]),
    "working, then tasks/get fails": (
        {"message/send": [wire_task("working")], "tasks/get": [NOT_FOUND]},
        ("error", "failed", "Remote agent error -32001: Task not found"), ["message/send", "tasks/get"]),
    "working, then input required": (
        {"message/send": [wire_task("working")], "tasks/get": [wire_task("input-required", "Which city?")]},
        ("success", "input-required", "Which city?"), ["message/send", "tasks/get"]),
    # A read that fails in passing is read again; the request that may have changed something is not.
    "a poll answered 503 once": (
        {"message/send": [wire_task("working")], "tasks/get": [UNAVAILABLE, DONE]},
        ("success", "completed", "Done."), ["message/send", "tasks/get", "tasks/get"]),
    "a poll answered 502 by a gateway, then 503": (
        {"message/send": [wire_task("working")], "tasks/get": [BAD_GATEWAY, UNAVAILABLE, DONE]},
        ("success", "completed", "Done."), ["message/send", "tasks/get", "tasks/get", "tasks/get"]),
    "a poll whose connection is reset": (
        {"message/send": [wire_task("working")], "tasks/get": [RESET, DONE]},
        ("success", "completed", "Done."), ["message/send", "tasks/get", "tasks/get"]),
    "a poll closed unanswered": (
        {"message/send": [wire_task("working")], "tasks/get": [0, DONE]},
        ("success", "completed", "Done."), ["message/send", "tasks/get", "tasks/get"]),
    "a poll answered 503, then Task not found": (
        {"message/send": [wire_task("working")], "tasks/get": [UNAVAILABLE, NOT_FOUND, DONE]},
        ("error", "failed", "Remote agent error -32001: Task not found"), ["message/send", "tasks/get", "tasks/get"]),
}


@pytest.mark.parametrize("case", list(SCRIPTED))
async def test_a_scripted_server_is_read_until_the_task_ends(case):
    replies, outcome, posted = SCRIPTED[case]
    async with scripted_rpc(replies) as (card, methods_posted):
        merged = await A2AConnector.asend_to_agent(card, "hello")
    assert (merged["status"], merged["task_state"], merged["content"]) == outcome
    assert methods_posted == posted


@pytest.mark.parametrize("failure", [UNAVAILABLE, RESET, 3], ids=["503 on every poll", "every poll reset",
                                                                  "a poll that times out"])
async def test_polls_failing_until_the_bound_end_as_an_unfinished_task(failure):
    replies = {"message/send": [wire_task("working", "Halfway there")], "tasks/get": [failure]}
    async with scripted_rpc(replies) as (card, posted):
        [only] = [r async for r in A2AConnector.astream_to_agent(card, "hello", http_kwargs={"timeout": 1.0})]
    assert (only["status"], only["error_type"], only["task_state"], only["final"]) == (
        "error", "remote_task_unfinished", "working", True)
    assert (only["task_id"], only["context_id"]) == ("task-1", "ctx-1")
    assert only["content"].endswith("Last update: Halfway there")
    assert posted[0] == "message/send" and set(posted[1:]) == {"tasks/get"}


async def test_a_task_that_does_not_end_within_the_timeout_is_an_unfinished_error(a2a_server):
    server = a2a_server(lambda ctx: [ev.task(ctx, TaskState.working, text="Halfway there"),
                                     ev.text_artifact(ctx, "part one", name="notes", artifact_id="n1")],
                        streaming=False)
    [only] = [r async for r in A2AConnector.astream_to_agent(server.card, "hello", http_kwargs={"timeout": 1.5})]
    assert (only["status"], only["error_type"], only["task_state"], only["final"]) == (
        "error", "remote_task_unfinished", "working", True)
    assert only["content"] == ("The remote task did not finish: its reply ended in state working without a final "
                               "event. Last update: Halfway there")
    assert only["task_id"] == server.executor.contexts[0].task_id
    assert [a["artifact_id"] for a in only["artifacts"]] == ["n1"]
    posted = methods(server)
    assert posted[0] == "message/send"
    assert set(posted[1:]) == {"tasks/get"} and len(posted) > 1


async def test_a_timeout_that_is_no_number_fails_in_pythons_words_before_anything_is_sent(a2a_server):
    server = a2a_server(UpdaterExecutor(sdk.text_then_complete), streaming=False)
    result = await A2AConnector.asend_to_agent(server.card, "hello", http_kwargs={"timeout": "soon"})
    assert result["status"] == "error"
    assert "must be real number, not str" in result["message"] and "Unable to cast" not in str(result)
    assert methods(server) == []


async def test_the_http_client_is_closed_however_the_call_ends(a2a_server, http_clients):
    answered = a2a_server(UpdaterExecutor(sdk.text_then_complete), streaming=False)
    refused = a2a_server(lambda ctx: [ev.rpc_error("quota exhausted", code=-32050)], streaming=False)
    never_ends = a2a_server(lambda ctx: [ev.task(ctx, TaskState.working)], streaming=False)
    assert (await A2AConnector.asend_to_agent(answered.card, "hello"))["status"] == "success"
    assert (await A2AConnector.asend_to_agent(refused.card, "hello"))["status"] == "error"
    call = asyncio.create_task(A2AConnector.asend_to_agent(never_ends.card, "hello"))
    while "tasks/get" not in methods(never_ends):
        await asyncio.sleep(0.01)
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    assert len(http_clients) == 3
    assert all(client.is_closed for client in http_clients)


# ---------------------------------------------------------------- errors in place of a reply


REFUSAL = {"jsonrpc": "2.0", "id": "1", "error": {"code": -32004, "message": "Streaming is not supported by the agent"}}
REFUSED = "Remote agent error -32004: Streaming is not supported by the agent"


@pytest.mark.parametrize(
    "streaming, answer, content",
    [(True, http_reply("200 OK", REFUSAL), REFUSED),
     (True, http_reply("400 Bad Request", REFUSAL), REFUSED),
     (False, http_reply("200 OK", REFUSAL), REFUSED),
     (False, http_reply("400 Bad Request", REFUSAL), REFUSED),
     (True, http_reply("400 Bad Request", {"detail": "no"}), "HTTP Error 400: Bad Request"),
     (False, http_reply("400 Bad Request", {"detail": "no"}), "HTTP Error 400: Bad Request"),
     (False, http_reply("500 Internal Server Error", b"oops!", "text/plain"), "HTTP Error 500: Internal Server Error")],
    ids=["stream, 200 json-rpc error", "stream, 400 json-rpc error", "send, 200 json-rpc error",
         "send, 400 json-rpc error", "stream, 400 other json", "send, 400 other json", "send, 500 text"],
)
async def test_an_error_reply_is_the_calls_error_result(streaming, answer, content):
    async with raw_server(answer) as card:
        card = card if streaming else without_card_streaming(card)
        [only] = [r async for r in A2AConnector.astream_to_agent(card, "hello")]
        merged = await A2AConnector.asend_to_agent(card, "hello")
    assert (only["status"], only["content"], only["final"]) == ("error", content, True)
    assert only["error_type"] == ("remote_error" if content == REFUSED else "client_side_exception")
    assert (merged["status"], merged["content"]) == ("error", content)


async def test_a_server_that_refuses_to_stream_is_asked_once(a2a_server):
    server = a2a_server(UpdaterExecutor(sdk.text_then_complete), streaming=False)
    claims = server.card.model_copy(update={"capabilities": AgentCapabilities(streaming=True)})
    [only] = [r async for r in A2AConnector.astream_to_agent(claims, "hello")]
    assert (only["status"], only["error_type"]) == ("error", "remote_error")
    assert only["content"].startswith("Remote agent error -32603: ")
    assert "Streaming is not supported by the agent" in only["content"]
    assert methods(server) == ["message/stream"]
    assert server.executor.contexts == []


async def test_a_json_rpc_error_answering_message_send_is_the_error_result(a2a_server):
    server = a2a_server(lambda ctx: [ev.rpc_error("quota exhausted", code=-32050)], streaming=False)
    streamed, merged, blocking = await read_all(server.card)
    assert [r["content"] for r in streamed] == ["Remote agent error -32050: quota exhausted"]
    for result in (streamed[0], merged, blocking):
        assert (result["status"], result["content"]) == ("error", "Remote agent error -32050: quota exhausted")
    assert methods(server) == ["message/send"] * 3


@pytest.mark.parametrize("fault", ["connection refused", "silent server"])
async def test_transport_failures_read_as_on_the_streamed_road(fault):
    async def content(streaming):
        if fault == "connection refused":
            card = closed_port_card(streaming=streaming)
            return card, (await A2AConnector.asend_to_agent(card, "hello"))["content"]
        async with raw_server(None) as card:
            card = card if streaming else without_card_streaming(card)
            return card, (await A2AConnector.asend_to_agent(card, "hello", http_kwargs={"timeout": 0.3}))["content"]

    for streaming in (True, False):
        card, text = await content(streaming)
        if fault == "connection refused":
            assert text == f"Cannot reach the remote agent 'Nobody' at {card.url}: All connection attempts failed"
        else:
            assert text == f"Timed out after 0.3 s waiting for the remote agent at {card.url} to send more of its reply"


# ---------------------------------------------------------------- this package's own served agents


@pytest.fixture
def adk_scripts():
    yield
    sam.clear_scripts()


@pytest.mark.parametrize("scenario", list(own.SCENARIOS))
async def test_own_agents_answer_as_their_streamed_replies_merge(a2a_server, adk_scripts, scenario):
    server = a2a_server(own.SCENARIOS[scenario](), name="Own Agent", streaming=False)
    streamed, merged, blocking = await own.read_all(server.card, "Please help")
    # The merged results are those the same agents give over a streaming card.
    assert merged == own.EXPECTED[scenario][1]
    assert blocking == own.EXPECTED[scenario][2]
    [only] = streamed
    assert {k: v for k, v in only.items() if k != "timestamp"} == merged
    assert methods(server) == ["message/send"] * 3
