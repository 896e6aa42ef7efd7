"""A2AConnector against servers that close every artifact with `lastChunk: true`, as the samples of A2A SDKs in
other languages do, and against a stream whose connection is cut. An artifact's last chunk closes that artifact
only; the task's end gives the one final result, the last. The final content is the answer text, the files are
listed once, a task reads the same whether it was streamed or answered a blocking send, and an error result
keeps the ids of the task the reply named. Each reply is read through every entry point: the three calls, an
A2AToolManager tool, a LangGraphReactAgent coordinator and the ADK agent's A2A tool."""

import asyncio
import base64
import contextlib
import json
import pathlib
import socket
import sys
import threading

import pytest
from a2a.types import FilePart, FileWithBytes, Part, TaskState
from a2a_servers import agent_card
from a2a_servers import events as ev

_HERE = str(pathlib.Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

from test_a2a_connector_blocking import read_all  # noqa: E402
from test_a2a_connector_strict_servers import tool_answers_on_every_entry_point  # noqa: E402
from vesk_agents.agent.google_adk_agent import create_a2a_tool  # noqa: E402
from vesk_agents.utils.a2a_connector import A2AConnector, ArtifactInfo  # noqa: E402
from vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager  # noqa: E402

PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"\x00" * 64).decode()
PNG_PART = Part(root=FilePart(file=FileWithBytes(bytes=PNG, name="chart.png", mimeType="image/png")))
ANSWER = ArtifactInfo(artifact_id="answer", name="answer", content_type="text").model_dump()
CHART = ArtifactInfo(artifact_id="chart", name="chart", content_type="file", mime_type="image/png",
                     file_name="chart.png", has_file_data=True, file_data=PNG).model_dump()
CHART_TEXT = f"File artifact: chart.png ({len(PNG)} bytes base64 data)"


def three_chunks(ctx):
    """An answer in three chunks, the last closing it, then the task's end with a message."""
    return [
        ev.text_artifact(ctx, "Hello, ", name="answer", artifact_id="answer", append=False, last_chunk=False),
        ev.text_artifact(ctx, "JS ", name="answer", artifact_id="answer", append=True, last_chunk=False),
        ev.text_artifact(ctx, "world.", name="answer", artifact_id="answer", append=True, last_chunk=True),
        ev.status(ctx, TaskState.completed, "Done.", final=True),
    ]


def answer_then_file(ctx):
    return [
        ev.text_artifact(ctx, "Here is the chart.", name="answer", artifact_id="answer", last_chunk=True),
        ev.artifact(ctx, [PNG_PART], name="chart", artifact_id="chart", last_chunk=True),
        ev.status(ctx, TaskState.completed, final=True),
    ]


def file_in_two_chunks(ctx):
    return [
        ev.text_artifact(ctx, "Here is the chart.", name="answer", artifact_id="answer", last_chunk=True),
        ev.artifact(ctx, [PNG_PART], name="chart", artifact_id="chart", append=False, last_chunk=False),
        ev.text_artifact(ctx, "caption: one pixel", name="chart", artifact_id="chart", append=True,
                         last_chunk=True),
        ev.status(ctx, TaskState.completed, final=True),
    ]


def answer_then_failed(ctx):
    return [
        ev.text_artifact(ctx, "Partial report", name="answer", artifact_id="answer", last_chunk=True),
        ev.status(ctx, TaskState.failed, "Out of quota.", final=True),
    ]


# Each reply: its final state and content, the artifacts of its final result, and the streamed results'
# (state, content, final) on a card that streams.
REPLIES = {
    "three chunks": (three_chunks, "completed", "Hello, JS world.", [ANSWER], [
        ("working", "Hello, ", False), ("working", "Hello, JS world.", False),
        ("completed", "Hello, JS world.", True)]),
    "an answer, then a file": (answer_then_file, "completed", "Here is the chart.", [ANSWER, CHART], [
        ("working", "Here is the chart.", False), ("working", CHART_TEXT, False),
        ("completed", "Here is the chart.", True)]),
    "a file in two chunks": (file_in_two_chunks, "completed", "Here is the chart.\ncaption: one pixel",
                             [ANSWER, CHART], [
        ("working", "Here is the chart.", False), ("working", CHART_TEXT, False),
        ("working", "caption: one pixel", False), ("completed", "Here is the chart.\ncaption: one pixel", True)]),
    "an answer, then a failure": (answer_then_failed, "failed", "Out of quota.", [ANSWER], [
        ("working", "Partial report", False), ("failed", "Out of quota.", True)]),
}


@pytest.mark.parametrize("streaming", [True, False], ids=["card streams", "card does not stream"])
@pytest.mark.parametrize("reply", list(REPLIES))
async def test_only_the_tasks_end_is_final_and_the_answer_is_its_content(a2a_server, reply, streaming):
    script, state, content, artifacts, stream = REPLIES[reply]
    server = a2a_server(script, name="JS Agent", streaming=streaming)

    streamed, merged, blocking = await read_all(server.card)

    if streaming:
        assert [(r["task_state"], r["content"], r["final"]) for r in streamed] == stream
    else:
        # The task a blocking send ends with holds appended chunks as the parts of one artifact: it reads
        # as the stream of it read.
        assert [(r["task_state"], r["content"], r["final"]) for r in streamed] == [stream[-1]]
    for result, context in zip((streamed[-1], merged, blocking), server.executor.contexts, strict=True):
        assert (result["status"], result["task_state"], result["final"]) == ("success", state, True)
        assert result["content"] == content
        assert result["artifacts"] == artifacts
        assert (result["task_id"], result["context_id"]) == (context.task_id, context.context_id)


@pytest.mark.parametrize("streaming", [True, False], ids=["card streams", "card does not stream"])
def test_the_tools_read_the_answer(a2a_server, streaming):
    server = a2a_server(answer_then_file, name="JS Agent", streaming=streaming)
    [tool] = A2AToolManager().register_resources([server.card])
    assert tool.invoke({"query": "hello"}) == "Here is the chart."
    adk = create_a2a_tool(server.card).tool._run("hello")
    assert (adk["content"], adk["artifacts"], adk["final"]) == ("Here is the chart.", [ANSWER, CHART], True)


def test_a_coordinator_reads_the_whole_answer_on_every_entry_point(a2a_server):
    remote = a2a_server(three_chunks, name="JS Agent")
    assert tool_answers_on_every_entry_point(a2a_server, remote.card) == ["Hello, JS world."] * 4


def closing_answer_then(*after):
    """This package's servers' closing chunk ("final_response", the whole answer), then the steps `after`
    makes from the request context."""

    def script(ctx):
        return [ev.text_artifact(ctx, "Hello.", name="final_response", artifact_id="f", last_chunk=True),
                *(make(ctx) for make in after)]

    return script


@pytest.mark.parametrize(
    "script, results",
    [(closing_answer_then(lambda ctx: ev.status(ctx, TaskState.completed, "Task completed successfully.",
                                                final=True)),
      [("success", "completed", "Hello.", True)]),
     (closing_answer_then(lambda ctx: ev.status(ctx, TaskState.failed, "Out of quota.", final=True)),
      [("success", "working", "Hello.", False), ("success", "failed", "Out of quota.", True)]),
     (closing_answer_then(lambda ctx: ev.status(ctx, TaskState.working, "Tidying up."),
                          lambda ctx: ev.status(ctx, TaskState.completed, final=True)),
      [("success", "working", "Hello.", False), ("success", "working", "Tidying up.", False),
       ("success", "completed", "Hello.", True)]),
     (closing_answer_then(),
      [("success", "working", "Hello.", False),
       ("error", "unknown", "The remote task did not finish: its reply ended in state unknown without a final event.",
        True)])],
    ids=["the bare completion follows", "a failure follows", "a status, then the completion", "nothing follows"],
)
async def test_a_closing_answer_is_final_only_when_the_tasks_end_follows_it(a2a_server, script, results):
    server = a2a_server(script)
    streamed = [r async for r in A2AConnector.astream_to_agent(server.card, "hello")]
    assert [(r["status"], r["task_state"], r["content"], r["final"]) for r in streamed] == results
    assert streamed[-1]["task_id"] == server.executor.contexts[0].task_id


# ---------------------------------------------------------------- a stream cut after the working status

TASK_ID, CONTEXT_ID = "task-cut-7", "ctx-cut-7"


def _sse(request_id, result):
    data = json.dumps({"jsonrpc": "2.0", "id": request_id, "result": result})
    event = f"data: {data}\n\n".encode()
    return f"{len(event):x}\r\n".encode() + event + b"\r\n"


def _serve_cut(conn: socket.socket) -> None:
    """Reads one request, streams its task and a working status, then closes the socket mid-body."""
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            more = conn.recv(65536)
            if not more:
                return
            head += more
        headers, body = head.split(b"\r\n\r\n", 1)
        length = next(int(line.split(b":", 1)[1]) for line in headers.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        while len(body) < length:
            body += conn.recv(65536)
        request_id = json.loads(body)["id"]
        message = {"kind": "message", "role": "agent", "messageId": "m-1", "taskId": TASK_ID, "contextId": CONTEXT_ID,
                   "parts": [{"kind": "text", "text": "Working on it."}]}
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
                     + _sse(request_id, {"kind": "task", "id": TASK_ID, "contextId": CONTEXT_ID,
                                         "status": {"state": "submitted"}})
                     + _sse(request_id, {"kind": "status-update", "taskId": TASK_ID, "contextId": CONTEXT_ID,
                                         "final": False, "status": {"state": "working", "message": message}}))
        conn.shutdown(socket.SHUT_WR)  # no closing chunk: the body is cut


@contextlib.contextmanager
def cut_stream_server():
    listener = socket.create_server(("127.0.0.1", 0))
    stopped = threading.Event()

    def accept():
        while not stopped.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=_serve_cut, args=(conn,), daemon=True).start()

    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    try:
        yield agent_card(f"http://127.0.0.1:{listener.getsockname()[1]}/", name="Cut Agent")
    finally:
        stopped.set()
        listener.close()
        acceptor.join(timeout=10)


async def test_an_error_after_the_reply_named_its_task_keeps_its_ids():
    with cut_stream_server() as card:
        streamed, merged, blocking = await read_all(card)
    working, error = streamed
    assert (working["content"], working["task_id"], working["final"]) == ("Working on it.", TASK_ID, False)
    assert (error["status"], error["error_type"], error["final"]) == ("error", "client_side_exception", True)
    for result in (error, merged, blocking):
        assert result["status"] == "error"
        assert "peer closed connection" in result["content"]
        assert (result["task_id"], result["context_id"]) == (TASK_ID, CONTEXT_ID)


def test_the_tools_name_the_task_of_a_cut_reply(a2a_server):
    where = f"(remote task '{TASK_ID}' in context '{CONTEXT_ID}')"
    with cut_stream_server() as card:
        [tool] = A2AToolManager().register_resources([card])
        text = tool.invoke({"query": "hello"})
        adk = create_a2a_tool(card).tool._run("hello")
        coordinated = tool_answers_on_every_entry_point(a2a_server, card)
    assert "peer closed connection" in text and text.endswith(where)
    assert (adk["status"], adk["task_id"], adk["context_id"]) == ("error", TASK_ID, CONTEXT_ID)
    assert adk["content"].endswith(where)
    assert len(coordinated) == 4
    assert all("peer closed connection" in answer and answer.endswith(where) for answer in coordinated)
