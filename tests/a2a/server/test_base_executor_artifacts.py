"""BaseA2AExecutor: artifact payloads of stream events delivered as A2A artifacts, once per task."""

import base64

import pytest
from a2a.types import FilePart, TaskArtifactUpdateEvent, TextPart

from executor_harness import TASK_ID, Clock, Probe, drain, updater
from scripted_agents import payload, tool_result_event
from vesk_agents.a2a.server import base_executor as be
from vesk_agents.utils.artifact_helpers import ArtifactHandler

LOGGER = "vesk_agents.a2a.server.base_executor"


@pytest.fixture
def clock(monkeypatch):
    fake = Clock()
    monkeypatch.setattr(be, "time", fake)
    return fake


def sent(up):
    return [e for e in drain(up.event_queue) if isinstance(e, TaskArtifactUpdateEvent)]


class FailingQueue:
    """An event queue whose first `failures` enqueues raise."""

    def __init__(self, failures=1):
        self.failures = failures
        self.events = []

    async def enqueue_event(self, event):
        if self.failures:
            self.failures -= 1
            raise RuntimeError("queue down")
        self.events.append(event)


# ---------------------------------------------------------------- parts


@pytest.mark.parametrize(
    ("given", "kind", "expected"),
    [
        (payload("a,b\n1,2", "t.csv", "text/csv"), TextPart, "a,b\n1,2"),
        (payload("# Title", "r.md", "text/markdown"), TextPart, "# Title"),
        (payload(b"\x89PNG", "p.png", "image/png", text="shown instead"), TextPart, "shown instead"),
        ({"content": 42}, TextPart, "42"),
        ({}, TextPart, ""),
    ],
    ids=["csv", "markdown", "text key wins", "content fallback", "nothing"],
)
def test_text_like_payloads_become_readable_text_parts(given, kind, expected):
    part = Probe()._create_artifact_part(given)
    assert isinstance(part, kind)
    assert part.text == expected
    assert part.metadata == given.get("metadata")


@pytest.mark.parametrize(
    ("given", "name", "mime_type"),
    [
        (payload(b"\x89PNG", "p.png", "image/png", metadata={"w": 1}), "p.png", "image/png"),
        (payload('{"a": 1}', "d.json", "application/json"), "d.json", "application/json"),
        (payload(b"\x00", None, None), "artifact", "application/octet-stream"),
    ],
    ids=["image", "json", "defaults"],
)
def test_other_payloads_become_file_parts_with_the_data_unchanged(given, name, mime_type):
    part = Probe()._create_artifact_part(given)
    assert isinstance(part, FilePart)
    assert part.file.bytes == given["data"]
    assert (part.file.name, part.file.mimeType) == (name, mime_type)
    assert part.metadata == given.get("metadata")


@pytest.mark.parametrize(
    "given",
    [payload("x", "n", None) | {"mime_type": None}, {"data": "%%%not base64", "mime_type": "text/plain"},
     {"data": base64.b64encode(b"\xff\xfe").decode(), "mime_type": "text/plain"}],
    ids=["mime type None", "bad base64", "not utf-8"],
)
def test_a_part_that_cannot_be_built_is_logged_and_none(given, records):
    assert Probe()._create_artifact_part(given) is None
    [line] = records(LOGGER, "ERROR")
    assert line.startswith("Failed to create artifact part: ")


def test_an_artifact_holds_one_part_with_name_and_description():
    artifact = Probe()._create_a2a_artifact(payload("x", "a.txt", "text/plain", description="About a"))
    assert (artifact.name, artifact.description, len(artifact.parts)) == ("a.txt", "About a", 1)
    assert artifact.parts[0].root.text == "x"
    unnamed = Probe()._create_a2a_artifact(payload(b"1", None))
    assert unnamed.name == "Generated Artifact" and unnamed.parts[0].root.file.name == "artifact"


def test_an_artifact_whose_part_fails_is_none_without_a_log_of_its_own(records):
    class NoPart(Probe):
        def _create_artifact_part(self, payload):
            return None

    assert NoPart()._create_a2a_artifact(payload("x")) is None
    assert records(LOGGER, "ERROR") == []


def test_an_artifact_that_cannot_be_built_is_logged_and_none(records):
    assert Probe()._create_a2a_artifact(payload("x", name=["not", "a", "name"], mime_type="text/plain")) is None
    assert records(LOGGER, "ERROR")[0].startswith("Failed to create artifact: ")


# ---------------------------------------------------------------- delivery


async def test_an_artifact_goes_out_with_the_updaters_ids_and_the_payload_metadata_plus_time(clock, records):
    executor, up = Probe(), updater(task_id="up-task", context_id="up-ctx")
    given = payload(b"\x89PNG", "chart.png", "image/png", metadata={"source": "tool"})
    executor._apply_cumulative_time(TASK_ID, {})
    clock.now += 0.75
    assert await executor._handle_artifact_event(given, up, TASK_ID) is False
    [event] = sent(up)
    assert (event.taskId, event.contextId) == ("up-task", "up-ctx")
    assert event.append is None and event.lastChunk is None
    assert event.metadata == {"source": "tool", "time": 0.75}
    assert given["metadata"] == {"source": "tool"}
    assert event.artifact.parts[0].root.metadata == {"source": "tool"}
    assert "Successfully sent artifact 'chart.png' to client" in records(LOGGER, "INFO")


async def test_a_payload_is_sent_once_per_task(records):
    executor, up = Probe(), updater()
    first = payload("same", "a.txt", "text/plain", description="one")
    again = payload("same", "a.txt", "text/plain", description="two", metadata={"m": 1})
    chunk = tool_result_event(artifacts=[first, again])
    await executor._process_event_artifacts(chunk, up, TASK_ID)
    await executor._process_event_artifacts(chunk, up, TASK_ID)
    await executor._process_event_artifacts(chunk, up, "task-2")
    assert len(sent(up)) == 2
    digest = ArtifactHandler.generate_artifact_hash(first["data"], "a.txt", "text/plain")
    assert executor._processed_artifacts == {TASK_ID: {digest}, "task-2": {digest}}
    assert records(LOGGER, "WARNING")[0] == f"Skipping duplicate artifact: a.txt (hash: {digest[:8]}...)"
    assert records(LOGGER, "INFO")[0] == f"Processing new artifact: a.txt (hash: {digest[:8]}...)"


async def test_without_a_task_id_every_payload_is_sent_without_time():
    executor, up = Probe(), updater()
    for _ in range(2):
        await executor._handle_artifact_event(payload("x", "a.txt"), up, None)
        await executor._handle_artifact_event(payload("x", "a.txt"), up, "")
    events = sent(up)
    assert len(events) == 4 and all(e.metadata == {} for e in events)
    assert executor._processed_artifacts == {} and executor._task_start_times == {}


@pytest.mark.parametrize("data", [None, ""], ids=["absent", "empty"])
async def test_a_payload_without_data_is_dropped_and_does_not_block_a_later_one(data, records):
    executor, up = Probe(), updater()
    empty = {"name": "a.txt", "mime_type": "text/plain"}
    if data is not None:
        empty["data"] = data
    assert await executor._handle_artifact_event(empty, up, TASK_ID) is False
    assert records(LOGGER, "WARNING") == ["Artifact payload missing 'data' field"]
    await executor._handle_artifact_event(payload("x", "a.txt", "text/plain"), up, TASK_ID)
    assert len(sent(up)) == 1


async def test_a_failed_send_is_logged_and_the_payload_tried_again_when_it_comes_again(records):
    executor = Probe()
    queue = FailingQueue(failures=1)
    up = updater(queue=queue)
    chunk = tool_result_event(artifacts=[payload("one", "1.txt"), payload("two", "2.txt")])
    await executor._process_event_artifacts(chunk, up, TASK_ID)
    assert [e.artifact.name for e in queue.events] == ["2.txt"]
    assert records(LOGGER, "ERROR") == ["Failed to send artifact to client: queue down"]
    # The failed one was not recorded as delivered: it goes out when it comes again.
    await executor._process_event_artifacts(chunk, up, TASK_ID)
    assert [e.artifact.name for e in queue.events] == ["2.txt", "1.txt"]


async def test_send_reports_failure_as_true():
    assert await Probe()._send_artifact_to_client(
        Probe()._create_a2a_artifact(payload("x")), updater(queue=FailingQueue())) is True


async def test_a_payload_that_cannot_be_built_is_not_recorded_and_fails_again(records):
    executor, up = Probe(), updater()
    broken = payload("x", "n.txt") | {"mime_type": None}
    await executor._handle_artifact_event(broken, up, TASK_ID)
    await executor._handle_artifact_event(broken, up, TASK_ID)
    assert sent(up) == []
    assert executor._processed_artifacts == {TASK_ID: set()}
    assert len([r for r in records(LOGGER, "ERROR") if r.startswith("Failed to create artifact part: ")]) == 2


async def test_a_payload_that_is_not_a_dictionary_is_logged_and_the_rest_delivered(caplog):
    caplog.set_level("DEBUG")
    executor, up = Probe(), updater()
    chunk = tool_result_event(artifacts=["not a payload", payload("x", "a.txt")])
    await executor._process_event_artifacts(chunk, up, TASK_ID)
    assert [e.artifact.name for e in sent(up)] == ["a.txt"]
    [record] = [r for r in caplog.records if r.name == LOGGER and r.levelname == "ERROR"]
    assert record.getMessage().startswith("Failed to process artifact payload: ")
    assert record.exc_info is not None


@pytest.mark.parametrize("chunk", [{}, {"artifacts": None}, {"artifacts": []}], ids=["absent", "none", "empty"])
async def test_an_event_without_artifacts_sends_and_logs_nothing(chunk, records):
    up = updater()
    await Probe()._process_event_artifacts(chunk, up, TASK_ID)
    assert drain(up.event_queue) == []
    assert records(LOGGER, "INFO") == [] and records(LOGGER, "WARNING") == []


async def test_a_failed_metadata_copy_or_time_stamp_is_logged_and_the_artifact_still_sent(records):
    class Unstampable(Probe):
        def _apply_cumulative_time(self, task_id, metadata):
            raise RuntimeError("no clock")

    up = updater()
    await Unstampable()._handle_artifact_event(payload("x", "a.txt", metadata={"k": "v"}), up, TASK_ID)
    [event] = sent(up)
    assert event.metadata == {"k": "v"}
    assert records(LOGGER, "WARNING") == [
        f"Failed to apply cumulative time to artifact metadata for task {TASK_ID}: no clock"]
