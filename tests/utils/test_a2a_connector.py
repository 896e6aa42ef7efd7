"""The connector's entry points against a real A2A server on loopback, and the merging of a reply."""

import asyncio
import base64
import contextlib
import logging
import threading
from types import SimpleNamespace

import httpx
import pytest
from a2a.types import Artifact, DataPart, FilePart, FileWithBytes, FileWithUri, Part, TaskState, TextPart
from a2a_servers import closed_port_card, events as ev

import vesk_agents.utils.a2a_connector as connector_module
from vesk_agents.utils.a2a_connector import A2AConnector, ArtifactInfo

LOGGER = "vesk_agents.utils.a2a_connector"
FINAL_KEYS = ["status", "task_state", "content", "task_id", "context_id", "final", "artifacts", "metadata"]
ERROR_KEYS = ["status", "task_state", "content", "task_id", "context_id", "final", "artifacts", "error_type"]
NO_RESPONSE = {
    "status": "error", "task_state": "failed", "content": "No response received", "task_id": "", "context_id": "",
    "final": True, "artifacts": [], "error_type": "error",
    "message": "An unexpected error occurred: No response received",
}
PNG = base64.b64encode(b"\x89PNG fake image").decode()
COMPLETED = "Task completed successfully."


def full_reply(ctx):
    """What this system's executors send for a run with a tool, a file and a streamed answer."""
    return [
        ev.status(ctx, TaskState.working, "Performing agent tasks",
                  metadata={"kind": "agent_step", "status": "running", "time": 0.1}),
        ev.tool_call(ctx, {"name": "make_chart", "args": {"kind": "bar"}}),
        ev.file_artifact(ctx, data=PNG, file_name="chart.png", mime_type="image/png", name="chart.png",
                         artifact_id="chart", description="A bar chart"),
        ev.tool_result(ctx, "make_chart", "chart ready"),
        ev.text_artifact(ctx, "Here is ", name="streaming_response", artifact_id="answer", append=False,
                         last_chunk=False, metadata={"time": 1.25}),
        ev.text_artifact(ctx, "your chart.", name="streaming_response", artifact_id="answer", append=True,
                         last_chunk=False, metadata={"time": 1.5}),
        ev.text_artifact(ctx, "Here is your chart.", name="streaming_response", artifact_id="answer", append=True,
                         last_chunk=True, metadata={"time": 2.5}),
        ev.status(ctx, TaskState.completed, COMPLETED, final=True, metadata={"time": 2.6}),
    ]


# ---------------------------------------------------------------- streaming


async def test_stream_yields_one_result_per_useful_update(a2a_server):
    server = a2a_server(full_reply)
    results = [r async for r in A2AConnector.astream_to_agent(server.card, "Draw me a chart")]
    assert [r["content"] for r in results] == [
        "Performing agent tasks",
        "Processing with tools: make_chart",
        f"File artifact: chart.png ({len(PNG)} bytes base64 data)",
        "Completed make_chart",
        "Here is ",
        "Here is your chart.",
    ]
    task_id = server.executor.contexts[0].task_id
    assert {r["task_id"] for r in results} == {task_id}
    assert [r["final"] for r in results] == [False] * 5 + [True]
    assert results[2]["artifacts"][0]["file_data"] == PNG
    assert results[4]["artifacts"][0]["name"] == "streaming_response"
    last = results[-1]
    assert last["task_state"] == "completed"
    assert [a["artifact_id"] for a in last["artifacts"]] == ["chart", "answer"]
    assert last["metadata"]["kind"] == "final_response"


async def test_stream_sends_nothing_before_the_first_result_is_asked_for(a2a_server):
    server = a2a_server(full_reply)
    stream = A2AConnector.astream_to_agent(server.card, "hello")
    await asyncio.sleep(0.05)
    assert server.requests == []
    first = await anext(stream)
    assert first["content"] == "Performing agent tasks"
    assert len(server.requests) == 1
    await stream.aclose()


@pytest.mark.parametrize("closing", ["aclose", "dropped"])
async def test_consumer_closing_the_stream_closes_the_http_client(a2a_server, monkeypatch, closing):
    clients = []

    class Recording(httpx.AsyncClient):
        def __init__(self, **kw):
            super().__init__(**kw)
            clients.append(self)

    monkeypatch.setattr(connector_module, "httpx", SimpleNamespace(AsyncClient=Recording))
    server = a2a_server(full_reply)
    results = []
    if closing == "aclose":
        async with contextlib.aclosing(A2AConnector.astream_to_agent(server.card, "hello")) as stream:
            async for result in stream:
                results.append(result)
                break
    else:
        async for result in A2AConnector.astream_to_agent(server.card, "hello"):
            results.append(result)
            break  # the dropped stream is closed by the event loop's finalizer
        for _ in range(50):
            if clients[0].is_closed:
                break
            await asyncio.sleep(0.01)
    assert len(results) == 1
    assert results[0]["status"] == "success"
    assert clients[0].is_closed


def unreachable(card):
    """The error text of a card whose address refuses connections: it names the agent and its address."""
    return f"Cannot reach the remote agent 'Nobody' at {card.url}: All connection attempts failed"


async def test_unreachable_agent_gives_one_client_side_error():
    card = closed_port_card()
    results = [r async for r in A2AConnector.astream_to_agent(card, "hello")]
    assert len(results) == 1
    error = results[0]
    assert list(error) == ERROR_KEYS
    assert error["status"] == "error"
    assert error["error_type"] == "client_side_exception"
    assert error["content"] == unreachable(card)
    assert (error["task_state"], error["final"], error["artifacts"], error["task_id"]) == ("failed", True, [], "")


@pytest.mark.parametrize(
    "message, options",
    [({"when": object()}, {}), ("hello", {"http_kwargs": None})],
    ids=["no-json-form", "http-kwargs-none"],
)
async def test_bad_call_input_is_reported_by_the_stream_not_raised(a2a_server, message, options):
    server = a2a_server(full_reply)
    stream = A2AConnector.astream_to_agent(server.card, message, **options)  # no exception here
    results = [r async for r in stream]
    assert len(results) == 1
    assert results[0]["error_type"] == "client_side_exception"
    assert "message" not in results[0]
    assert server.requests == []
    merged = await A2AConnector.asend_to_agent(server.card, message, **options)
    assert merged["status"] == "error"
    assert merged["content"] == results[0]["content"]


async def test_an_error_after_results_ends_the_stream_with_the_error_result(a2a_server, monkeypatch):
    server = a2a_server(full_reply)
    original = A2AConnector._handle_artifact_update_event

    def failing_on_files(event, tracker):
        if event.artifact.name == "chart.png":
            raise RuntimeError("cannot read the file")
        return original(event, tracker)

    monkeypatch.setattr(A2AConnector, "_handle_artifact_update_event", staticmethod(failing_on_files))
    results = [r async for r in A2AConnector.astream_to_agent(server.card, "hello")]
    assert [r["status"] for r in results] == ["success", "success", "error"]
    assert results[-1]["content"] == "cannot read the file"


# ---------------------------------------------------------------- merged result


async def test_merged_result_is_the_final_answer_with_every_artifact(a2a_server):
    server = a2a_server(full_reply)
    result = await A2AConnector.asend_to_agent(server.card, "Draw me a chart")
    assert list(result) == FINAL_KEYS
    assert result["status"] == "success"
    assert result["task_state"] == "completed"
    assert result["content"] == "Here is your chart."
    assert result["final"] is True
    assert result["task_id"] == server.executor.contexts[0].task_id
    assert result["context_id"] == server.executor.contexts[0].context_id
    assert [a["artifact_id"] for a in result["artifacts"]] == ["chart", "answer"]
    assert result["metadata"]["kind"] == "final_response"
    assert result["metadata"]["time"] == 2.5


@pytest.mark.parametrize(
    "script, expected",
    [
        (lambda ctx: [ev.status(ctx, TaskState.working, "Looking"),
                      ev.task(ctx, TaskState.completed, text="Found it",
                              artifacts=[Artifact(artifactId="r", name="report",
                                                  parts=[Part(root=TextPart(text="The report"))])])],
         {"task_state": "completed", "content": "The report", "final": True, "artifact_ids": ["r"]}),
        (lambda ctx: [ev.message(ctx, "Hello from a message")],
         {"task_state": "completed", "content": "Hello from a message", "final": True, "artifact_ids": []}),
        (lambda ctx: [ev.status(ctx, TaskState.working, "Starting"),
                      ev.status(ctx, TaskState.failed, "Error during execution: tool crashed", final=True)],
         {"task_state": "failed", "content": "Error during execution: tool crashed", "final": True,
          "artifact_ids": []}),
        (lambda ctx: [ev.text_artifact(ctx, "piece", name="notes", artifact_id="n"),
                      ev.status(ctx, TaskState.working, "still working"),
                      ev.status(ctx, TaskState.completed, COMPLETED, final=True)],
         {"task_state": "completed", "content": "piece", "final": True, "artifact_ids": ["n"]}),
        (lambda ctx: [ev.text_artifact(ctx, "The answer", name="final_response", artifact_id="f", last_chunk=True),
                      ev.status(ctx, TaskState.completed, COMPLETED, final=True)],
         {"task_state": "completed", "content": "The answer", "final": True, "artifact_ids": []}),
    ],
    ids=["task", "message", "remote-task-failed", "no-last-chunk-then-completed", "final-response-only"],
)
async def test_merged_result_of_other_replies(a2a_server, script, expected):
    server = a2a_server(script)
    result = await A2AConnector.asend_to_agent(server.card, "hello")
    assert result["status"] == "success"
    got = {k: result[k] for k in ("task_state", "content", "final")}
    got["artifact_ids"] = [a["artifact_id"] for a in result["artifacts"]]
    assert got == expected
    assert "error_type" not in result and "message" not in result and "timestamp" not in result


CSV = base64.b64encode(b"region,sales\n north,3\n").decode()
REPLY_FILES = [
    Artifact(artifactId="csv", name="table", description="Sales table",
             parts=[Part(root=FilePart(file=FileWithBytes(bytes=CSV, name="sales.csv", mimeType="text/csv")))]),
    Artifact(artifactId="link", name="report",
             parts=[Part(root=FilePart(file=FileWithUri(uri="https://files.test/r.pdf", name="r.pdf",
                                                        mimeType="application/pdf")))]),
]
REPLY_OTHERS = [
    Artifact(artifactId="answer", name="summary", parts=[Part(root=TextPart(text="Files attached."))]),
    Artifact(artifactId="data", name="numbers", description="Counts", parts=[Part(root=DataPart(data={"n": 1}))]),
]


def test_a_reply_ending_in_a_task_keeps_its_files_as_a_stream_would(a2a_server):
    def as_task(ctx):
        return [ev.task(ctx, TaskState.completed, artifacts=REPLY_OTHERS + REPLY_FILES)]

    def as_stream(ctx):
        updates = [ev.artifact(ctx, a.parts, name=a.name, artifact_id=a.artifactId, description=a.description)
                   for a in REPLY_FILES]
        return [*updates, ev.text_artifact(ctx, "Files attached.", name="final_response", last_chunk=True),
                ev.status(ctx, TaskState.completed, COMPLETED, final=True)]

    result = A2AConnector.send_to_agent(a2a_server(as_task).card, "Send the files")
    assert (result["status"], result["content"], result["final"]) == ("success", 'Files attached.\n{"n": 1}', True)
    by_id = {a["artifact_id"]: a for a in result["artifacts"]}
    assert by_id["csv"] == {
        "artifact_id": "csv", "name": "table", "content_type": "file", "mime_type": "text/csv",
        "file_name": "sales.csv", "has_file_data": True, "has_file_uri": False, "file_data": CSV, "file_uri": None,
        "description": "Sales table", "parts": 1,
    }
    assert by_id["link"]["file_uri"] == "https://files.test/r.pdf"
    assert (by_id["link"]["has_file_uri"], by_id["link"]["has_file_data"]) == (True, False)
    # Artifacts without a file keep only their id, name, description and part count.
    for artifact_id, name, description in [("answer", "summary", None), ("data", "numbers", "Counts")]:
        assert by_id[artifact_id] == ArtifactInfo(artifact_id=artifact_id, name=name, description=description,
                                                  parts=1).model_dump()
    # The files read as they do when they are streamed, the part count aside.
    streamed = A2AConnector.send_to_agent(a2a_server(as_stream).card, "Send the files")["artifacts"]
    assert streamed == [{**by_id[a.artifactId], "parts": None} for a in REPLY_FILES]


async def test_an_empty_reply_gives_the_no_response_result(a2a_server):
    server = a2a_server(lambda ctx: [])
    result = await A2AConnector.asend_to_agent(server.card, "hello")
    assert result == NO_RESPONSE
    assert list(result) == list(NO_RESPONSE)


async def test_a_json_rpc_error_reply_gives_the_servers_code_and_message(a2a_server):
    server = a2a_server(lambda ctx: [ev.rpc_error("refused")])
    result = await A2AConnector.asend_to_agent(server.card, "hello")
    assert (result["status"], result["content"]) == ("error", "Remote agent error -32603: refused")
    assert result["message"] == "An unexpected error occurred: Remote agent error -32603: refused"


async def test_unreachable_agent_reports_its_cause():
    card = closed_port_card()
    result = await A2AConnector.asend_to_agent(card, "hello")
    assert result == {
        "status": "error", "task_state": "failed", "content": unreachable(card), "task_id": "",
        "context_id": "", "final": True, "artifacts": [], "error_type": "error",
        "message": f"An unexpected error occurred: {unreachable(card)}",
    }


async def test_an_error_while_merging_is_logged_and_returned(a2a_server, monkeypatch, caplog):
    server = a2a_server(full_reply)

    def broken(chunk, final_response):
        raise KeyError("broken merge")

    monkeypatch.setattr(A2AConnector, "_merge_stream_chunk_into_final", staticmethod(broken))
    caplog.set_level(logging.ERROR, logger=LOGGER)
    result = await A2AConnector.asend_to_agent(server.card, "hello")
    assert result["content"] == "Error during message sending: 'broken merge'"
    assert result["error_type"] == "error"
    assert result["message"] == "An unexpected error occurred: Error during message sending: 'broken merge'"
    # The first update named the remote task: the error keeps its ids.
    context = server.executor.contexts[0]
    assert (result["task_id"], result["context_id"]) == (context.task_id, context.context_id)
    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert record.getMessage() == "Error in asend_to_agent: 'broken merge'"
    assert record.exc_info and record.exc_info[0] is KeyError


async def test_options_pass_through_to_the_request(a2a_server):
    server = a2a_server(full_reply)
    await A2AConnector.asend_to_agent(server.card, "hello", context_id="ctx-7", metadata={"user": "u"},
                                      ignored_option=True)
    params = server.requests[0]["params"]
    assert params["message"]["contextId"] == "ctx-7"
    assert params["metadata"] == {"user": "u"}


async def test_concurrent_calls_share_nothing(a2a_server):
    server = a2a_server(lambda ctx: [
        ev.text_artifact(ctx, "shared name", name="streaming_response", artifact_id="same-id", last_chunk=False),
        ev.text_artifact(ctx, ctx.get_user_input(), name="streaming_response", artifact_id="same-id",
                         last_chunk=True),
        ev.status(ctx, TaskState.completed, final=True),
    ])
    results = await asyncio.gather(*(A2AConnector.asend_to_agent(server.card, f"q{i}") for i in range(4)))
    assert [r["content"] for r in results] == ["q0", "q1", "q2", "q3"]
    assert all(len(r["artifacts"]) == 1 for r in results)  # each call collected its own artifact once


async def test_cancelling_the_caller_cancels_the_call(a2a_server, monkeypatch):
    clients = []

    class Recording(httpx.AsyncClient):
        def __init__(self, **kw):
            super().__init__(**kw)
            clients.append(self)

    monkeypatch.setattr(connector_module, "httpx", SimpleNamespace(AsyncClient=Recording))
    server = a2a_server(lambda ctx: [ev.status(ctx, TaskState.working, "started"), 30.0])
    task = asyncio.create_task(A2AConnector.asend_to_agent(server.card, "hello"))
    while not server.executor.contexts:
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert clients[0].is_closed


# ---------------------------------------------------------------- blocking call


def test_send_without_a_running_loop(a2a_server, caplog):
    server = a2a_server(full_reply)
    caplog.set_level(logging.INFO, logger=LOGGER)
    result = A2AConnector.send_to_agent(server.card, "hello")
    assert result["content"] == "Here is your chart."
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "No running loop, safe to use asyncio.run()"]


async def test_send_with_a_running_loop_blocks_it(a2a_server, caplog):
    server = a2a_server(lambda ctx: [0.2] + full_reply(ctx))
    ticks = []

    async def ticker():
        while True:
            ticks.append(threading.get_ident())
            await asyncio.sleep(0)

    ticking = asyncio.create_task(ticker())
    await asyncio.sleep(0.01)
    caplog.set_level(logging.INFO, logger=LOGGER)
    before = len(ticks)
    result = A2AConnector.send_to_agent(server.card, "hello")
    assert len(ticks) == before  # the loop made no progress while the call ran
    ticking.cancel()
    assert result["task_state"] == "completed"
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert len(messages) == 2
    assert messages[0].startswith("Running loop: <_UnixSelectorEventLoop running=True")
    assert messages[1] == "There's a running loop, need to handle differently"


def test_send_to_an_unreachable_agent_returns_the_error():
    card = closed_port_card()
    result = A2AConnector.send_to_agent(card, "hello")
    assert result["status"] == "error"
    assert result["content"] == unreachable(card)


def test_send_lets_failures_of_the_loop_runtime_propagate(monkeypatch):
    def no_loop():
        raise RuntimeError("no running event loop")

    def refuse(coro):
        coro.close()
        raise RuntimeError("event loop is closed")

    monkeypatch.setattr(connector_module, "asyncio", SimpleNamespace(get_running_loop=no_loop, run=refuse))
    with pytest.raises(RuntimeError, match="event loop is closed"):
        A2AConnector.send_to_agent(closed_port_card(), "hello")


# ---------------------------------------------------------------- merging rules


def merge_all(chunks):
    final = A2AConnector._create_error_response("error", "No response received")
    last_time = None
    for chunk in chunks:
        processed = A2AConnector._merge_stream_chunk_into_final(chunk, final)
        if processed and processed.get("status") == "error":
            return processed
        final, last_time = A2AConnector._handle_chunk_metadata(chunk, final, last_time)
    return A2AConnector._ensure_final_metadata_time(final, last_time)


def chunk(content="c", **kw):
    return {"status": "success", "task_state": "working", "content": content, "task_id": "t", "context_id": "x",
            "final": False, **kw}


def test_a_final_chunk_gives_the_whole_result():
    artifacts = [{"artifact_id": "a"}, {"artifact_id": "b"}]
    metadata = {"kind": "final_response", "time": 1.5}
    result = merge_all([chunk("first"), chunk("done", task_state="completed", final=True, artifacts=artifacts,
                                              metadata=metadata, timestamp="now")])
    assert result == {"status": "success", "task_state": "completed", "content": "done", "task_id": "t",
                      "context_id": "x", "final": True, "artifacts": artifacts, "metadata": metadata}
    assert list(result) == FINAL_KEYS
    assert result["artifacts"] is artifacts and result["metadata"] is metadata


def test_only_non_final_chunks_keep_the_starting_artifacts_and_the_last_content():
    result = merge_all([chunk("one", artifacts=[{"a": 1}]), chunk("two"), chunk("three", task_state="input-required")])
    assert (result["content"], result["task_state"], result["final"], result["artifacts"]) == (
        "three", "input-required", False, [])
    assert "metadata" not in result


def test_final_chunks_set_the_artifacts_and_later_non_final_ones_keep_them():
    result = merge_all([chunk(final=True, artifacts=[1]), chunk(final=True, artifacts=[2]), chunk("after")])
    assert result["artifacts"] == [2]
    assert result["final"] is False
    assert merge_all([chunk(final=True)])["artifacts"] == []


def test_defaults_apply_only_to_absent_keys():
    result = merge_all([{"task_id": None}])
    assert result["task_id"] is None
    assert (result["status"], result["task_state"], result["content"], result["context_id"]) == (
        "success", "working", "", "")


def test_empty_metadata_leaves_the_earlier_metadata():
    first = {"kind": "agent_default", "time": 0.5}
    assert merge_all([chunk(metadata=first), chunk(metadata={})])["metadata"] is first


@pytest.mark.parametrize(
    "times, final_time",
    [
        ([2.5, 0], 2.5),
        ([2.5, 1e-11], 2.5),
        ([2.5, -3], -3),
        ([2.5, "soon"], 2.5),
        ([2.5, None], 2.5),
        ([0, -1, 0], 0),
        ([True, 0], True),
    ],
    ids=["zero", "tiny", "negative-stays", "text", "absent", "no-positive-time", "boolean-counts"],
)
def test_final_time_is_made_good(times, final_time):
    chunks = [chunk(metadata={"kind": "k", **({} if t is None else {"time": t})}) for t in times]
    assert merge_all(chunks)["metadata"]["time"] == final_time


def test_metadata_that_is_a_list_is_taken_without_time():
    result = merge_all([chunk(metadata={"time": 4.0}), chunk(metadata=["a"])])
    assert result["metadata"] == ["a"]


@pytest.mark.parametrize(
    "error_chunk, content",
    [
        ({"status": "error", "message": "remote said no", "content": "other"}, "remote said no"),
        ({"status": "error", "content": "Connection refused", "error_type": "client_side_exception"},
         "Connection refused"),
        ({"status": "error"}, "Unknown error"),
    ],
    ids=["message", "content-when-no-message", "neither"],
)
def test_an_error_chunk_ends_the_merge_with_its_cause(error_chunk, content):
    running = A2AConnector._create_error_response("error", "No response received")
    result = A2AConnector._merge_stream_chunk_into_final(error_chunk, running)
    assert result is not running
    assert result["content"] == content
    assert result["error_type"] == "error"
    assert result["message"] == f"An unexpected error occurred: {content}"
    assert running["content"] == "No response received"
