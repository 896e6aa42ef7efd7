"""Request building, transport and dispatch of the A2A connector, against a real A2A server on loopback."""

import json
import logging
import uuid
from enum import Enum
from types import SimpleNamespace

import httpx
import pytest
from a2a.client import A2AClient
from a2a.types import Message, SendStreamingMessageRequest, TaskState
from a2a_servers import closed_port_card, events as ev

import vesk_agents.utils.a2a_connector as connector_module
from vesk_agents.utils.a2a_connector import A2AConnector, ArtifactInfo
from vesk_agents.utils.metadata_helper import Kind, MetadataFieldKeys, Status

CTX = SimpleNamespace(task_id="task-1", context_id="ctx-1")
LOGGER = "vesk_agents.utils.a2a_connector"


def is_uuid4(text):
    return str(uuid.UUID(text, version=4)) == text


# ---------------------------------------------------------------- module


def test_module_contents():
    assert connector_module.logger.name == "vesk_agents.utils.a2a_connector"
    assert A2AConnector.__bases__ == (object,)
    assert A2AConnector.FLOAT_EPSILON == 1e-10
    assert issubclass(ArtifactInfo, connector_module.BaseModel)
    operations = [k for k, v in vars(A2AConnector).items() if isinstance(v, staticmethod)]
    assert len(operations) == 45
    assert operations[:7] == ["_create_message_payload", "_create_a2a_client", "_create_streaming_request",
                              "_stream_and_process_messages", "_raise_for_http_status", "_create_send_request",
                              "_send_and_process_message"]
    assert operations[-7:] == ["send_to_agent", "asend_to_agent", "_merge_stream_chunk_into_final",
                               "_handle_chunk_metadata", "_ensure_final_metadata_time", "astream_to_agent",
                               "_create_artifact_tracker"]


# ---------------------------------------------------------------- request building


def test_text_message_payload():
    payload = A2AConnector._create_message_payload("Hello there")
    message = payload["message"]
    assert list(payload) == ["message"]
    assert list(message) == ["role", "parts", "messageId"]
    assert message["role"] == "user"
    assert message["parts"] == [{"type": "text", "text": "Hello there"}]
    assert is_uuid4(message["messageId"])


def test_dictionary_message_is_sent_as_its_json_text():
    payload = A2AConnector._create_message_payload({"text": "über", "count": 2})
    assert payload["message"]["parts"][0]["text"] == '{"text": "\\u00fcber", "count": 2}'


@pytest.mark.parametrize(
    "task_id, context_id, keys",
    [
        (None, None, []),
        ("", "", []),
        ("0", None, ["taskId"]),
        (None, "ctx", ["contextId"]),
        ("t", "c", ["taskId", "contextId"]),
    ],
)
def test_ids_are_added_only_when_given(task_id, context_id, keys):
    message = A2AConnector._create_message_payload("x", task_id, context_id)["message"]
    assert list(message)[3:] == keys
    if "taskId" in keys:
        assert message["taskId"] == task_id


@pytest.mark.parametrize(
    "options, metadata",
    [({}, {}), ({"metadata": None}, None), ({"metadata": {"user": "u1"}}, {"user": "u1"}),
     ({"unrelated": 1, "http_kwargs": {"timeout": 3}}, {})],
    ids=["absent", "none", "given", "other-keys-ignored"],
)
def test_streaming_request_metadata(options, metadata):
    request = A2AConnector._create_streaming_request("hi", options)
    assert isinstance(request, SendStreamingMessageRequest)
    assert request.params.metadata == metadata
    assert isinstance(request.params.message, Message)
    assert request.params.message.parts[0].root.text == "hi"


def test_every_request_has_fresh_distinct_ids():
    first = A2AConnector._create_streaming_request("hi", {"task_id": "t", "context_id": "c"})
    second = A2AConnector._create_streaming_request("hi", {})
    ids = {first.id, first.params.message.messageId, second.id, second.params.message.messageId}
    assert len(ids) == 4
    assert all(is_uuid4(i) for i in ids)
    assert (first.params.message.taskId, first.params.message.contextId) == ("t", "c")


def test_message_without_json_form_fails_the_request():
    with pytest.raises(TypeError):
        A2AConnector._create_streaming_request({"when": object()}, {})


async def test_a2a_client_pair_has_no_options_and_is_owned_by_the_caller():
    card = closed_port_card()
    http_client, client = A2AConnector._create_a2a_client(card, None)
    try:
        assert isinstance(http_client, httpx.AsyncClient)
        assert isinstance(client, A2AClient)
        assert client.httpx_client is http_client
        assert client.url == card.url
        assert http_client.timeout == httpx.AsyncClient().timeout
        assert not http_client.is_closed
    finally:
        await http_client.aclose()
    http_client, _ = A2AConnector._create_a2a_client(card, {"headers": {"X-Trace": "1"}})
    assert http_client.headers["X-Trace"] == "1"
    await http_client.aclose()


# ---------------------------------------------------------------- dispatch, normalisation, errors


def test_metadata_enums_become_their_string_values():
    response = {
        "content": "x",
        "metadata": {
            MetadataFieldKeys.KIND: Kind.FINAL_RESPONSE,
            "time": 1.5,
            "message": {"en": "a", "id": "b"},
            "nested": {"inner": Status.FINISHED, "list": [Status.RUNNING]},
        },
    }
    original_metadata = dict(response["metadata"])
    out = A2AConnector._normalize_metadata_enums(response)
    assert out is not response
    assert out["metadata"] == {"kind": "final_response", "time": 1.5, "message": {"en": "a", "id": "b"},
                               "nested": {"inner": "finished", "list": [Status.RUNNING]}}
    for key, value in out["metadata"].items():
        assert type(key) is str
    assert type(out["metadata"]["kind"]) is str
    assert type(out["metadata"]["nested"]["inner"]) is str
    assert out["metadata"]["message"] == response["metadata"]["message"]
    assert response["metadata"] == original_metadata  # the input is not changed


def test_plain_enum_members_are_normalised_too():
    class Colour(Enum):
        RED = "red"

    assert A2AConnector._normalize_metadata_enums({"metadata": {Colour.RED: Colour.RED}})["metadata"] == {"red": "red"}


@pytest.mark.parametrize("response", [{"content": "x"}, {"metadata": ["a"]}, {"metadata": None}])
def test_results_without_metadata_dictionary_come_back_as_equal_copies(response):
    out = A2AConnector._normalize_metadata_enums(response)
    assert out == response
    assert out is not response


@pytest.mark.parametrize("value", [None, "text", ["list"]])
def test_non_dictionaries_come_back_unchanged(value):
    assert A2AConnector._normalize_metadata_enums(value) is value


def test_error_response():
    result = A2AConnector._create_error_response("client_side_exception", "Connection refused")
    assert result == {
        "status": "error", "task_state": "failed", "content": "Connection refused", "task_id": "",
        "context_id": "", "final": True, "artifacts": [], "error_type": "client_side_exception",
        "message": "An unexpected error occurred: Connection refused",
    }
    assert list(result) == ["status", "task_state", "content", "task_id", "context_id", "final", "artifacts",
                            "error_type", "message"]


def test_task_info():
    task = ev.task(CTX, TaskState.working)
    assert A2AConnector._extract_task_info(task) == {"task_id": "task-1", "task_state": "working",
                                                     "context_id": "ctx-1"}
    message = ev.message(CTX, "x")
    assert list(A2AConnector._extract_task_info(message).items()) == [("context_id", "ctx-1"), ("task_id", "task-1")]


def test_items_of_other_kinds_yield_nothing():
    tracker = A2AConnector._create_artifact_tracker()
    assert A2AConnector._process_stream_chunk({"kind": "unknown"}, tracker) is None
    assert A2AConnector._process_stream_chunk(None, tracker) is None


def test_dispatch_passes_the_collected_artifacts_to_the_task_converter():
    tracker = A2AConnector._create_artifact_tracker()
    A2AConnector._process_stream_chunk(ev.text_artifact(CTX, "chart data", name="chart", artifact_id="c"), tracker)
    task = ev.task(CTX, TaskState.completed, text="done")
    result = A2AConnector._process_stream_chunk(task, tracker)
    assert [a["artifact_id"] for a in result["artifacts"]] == ["c"]


# ---------------------------------------------------------------- transport against a real server


class RecordingClient(httpx.AsyncClient):
    """The real HTTP client, remembering every instance so that tests can see it closed."""

    made = []

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.options = kwargs
        RecordingClient.made.append(self)


@pytest.fixture
def http_clients(monkeypatch):
    RecordingClient.made = []
    monkeypatch.setattr(connector_module, "httpx", SimpleNamespace(AsyncClient=RecordingClient))
    return RecordingClient.made


def run_stream(card, message="hi", **options):
    request = A2AConnector._create_streaming_request(message, options)
    return A2AConnector._stream_and_process_messages(
        card, request, A2AConnector._create_artifact_tracker(), connector_module.MetadataTimeTracker(), options)


def working_script(*texts):
    return lambda ctx: [ev.status(ctx, TaskState.working, t) for t in texts] + [
        ev.status(ctx, TaskState.completed, "Task completed successfully.", final=True)]


async def test_client_is_closed_after_the_last_item(a2a_server, http_clients):
    server = a2a_server(working_script("one", "two"))
    results = [r async for r in run_stream(server.card)]
    assert [(r["content"], r["final"]) for r in results] == [("one", False), ("two", False), ("", True)]
    assert len(http_clients) == 1
    assert http_clients[0].is_closed
    assert http_clients[0].options == {}


async def test_client_is_closed_when_the_consumer_stops_after_the_first_result(a2a_server, http_clients):
    server = a2a_server(working_script("one", "two", "three"))
    stream = run_stream(server.card)
    first = await anext(stream)
    assert first["content"] == "one"
    assert not http_clients[0].is_closed
    await stream.aclose()
    assert http_clients[0].is_closed
    with pytest.raises(StopAsyncIteration):
        await anext(stream)


async def test_client_is_closed_after_a_failure_while_reading(a2a_server, http_clients, monkeypatch):
    server = a2a_server(working_script("one", "two"))

    def failing(res_data, artifact_tracker):
        raise ValueError("converter failed")

    monkeypatch.setattr(A2AConnector, "_process_stream_chunk", staticmethod(failing))
    with pytest.raises(ValueError, match="converter failed"):
        async for _ in run_stream(server.card):
            pass
    assert http_clients[0].is_closed


async def test_http_options_reach_the_http_client(a2a_server, http_clients):
    server = a2a_server(working_script("one"))
    results = [r async for r in run_stream(server.card, http_kwargs={"headers": {"X-Caller": "tests"}})]
    assert [r["content"] for r in results] == ["one", ""]
    assert http_clients[0].options == {"headers": {"X-Caller": "tests"}}
    assert server.headers[0]["x-caller"] == "tests"


@pytest.mark.parametrize("http_kwargs", [None, ["not", "a", "mapping"]])
async def test_http_options_that_are_no_mapping_fail_before_sending(a2a_server, http_kwargs):
    server = a2a_server(working_script("one"))
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping"):
        await anext(run_stream(server.card, http_kwargs=http_kwargs))
    assert server.requests == []


async def test_an_error_reply_ends_the_reply_with_the_servers_code_and_message(a2a_server, caplog):
    server = a2a_server(lambda ctx: [ev.status(ctx, TaskState.working, "Thinking"),
                                     ev.rpc_error("tool backend down", code=-32050)])
    caplog.set_level(logging.WARNING, logger=LOGGER)
    results = [r async for r in run_stream(server.card)]
    assert [r["content"] for r in results] == ["Thinking", "Remote agent error -32050: tool backend down"]
    assert (results[-1]["status"], results[-1]["error_type"], results[-1]["final"]) == ("error", "remote_error", True)
    warnings = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert "-32050" in warnings[0].getMessage()
    assert "tool backend down" in warnings[0].getMessage()


async def test_the_request_on_the_wire(a2a_server):
    server = a2a_server(working_script("ok"))
    options = {"context_id": "ctx-9", "metadata": {"user": "u1", "n": 2}}
    [r async for r in run_stream(server.card, {"question": "why?"}, **options)]
    body = server.requests[0]
    assert body["method"] == "message/stream"
    assert body["jsonrpc"] == "2.0"
    assert body["params"]["metadata"] == {"user": "u1", "n": 2}
    message = body["params"]["message"]
    assert message["role"] == "user"
    assert message["contextId"] == "ctx-9"
    assert "taskId" not in message
    assert message["parts"] == [{"kind": "text", "text": json.dumps({"question": "why?"})}]
    assert body["id"] != message["messageId"]
    assert server.executor.contexts[0].metadata == {"user": "u1", "n": 2}


async def test_each_result_is_timed_and_normalised(a2a_server):
    server = a2a_server(lambda ctx: [
        ev.text_artifact(ctx, "part", name="streaming_response", artifact_id="s", last_chunk=False,
                         metadata={"time": 0.75}),
        ev.text_artifact(ctx, "whole", name="streaming_response", artifact_id="s", last_chunk=True),
        ev.status(ctx, TaskState.completed, "Task completed successfully.", final=True),
    ])
    results = [r async for r in run_stream(server.card)]
    assert len(results) == 2
    final = results[-1]["metadata"]
    assert final == {"kind": "final_response",
                     "message": {"en": "Performing agent tasks", "id": "Melakukan tugas agen"},
                     "status": "finished", "time": 0.75}
    assert all(type(k) is str and type(v) is not Status for k, v in final.items())
