"""Status updates, tasks and messages of a remote agent's reply become client results."""

import re
from datetime import datetime, timedelta, timezone
from types import SimpleNamespace

import pytest
from a2a.types import (
    Artifact,
    DataPart,
    FilePart,
    FileWithBytes,
    FileWithUri,
    Part,
    TaskState,
    TaskStatusUpdateEvent,
    TextPart,
)
from a2a_servers import events as ev

from vesk_agents.utils.a2a_connector import A2AConnector

CTX = SimpleNamespace(task_id="task-1", context_id="ctx-1")
STATUS_KEYS = ["status", "task_state", "content", "task_id", "context_id", "final", "timestamp", "metadata"]
TASK_KEYS = ["status", "task_state", "content", "task_id", "context_id", "artifacts", "final", "timestamp", "metadata"]
ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00$")


def convert(event):
    return A2AConnector._handle_task_state_update(event)


def assert_now(timestamp):
    assert ISO_UTC.match(timestamp), timestamp
    assert abs(datetime.fromisoformat(timestamp) - datetime.now(timezone.utc)) < timedelta(seconds=5)


# ---------------------------------------------------------------- tool progress


def test_tool_calls_without_output_are_running():
    event = ev.tool_call(CTX, {"name": "get_weather", "args": {}}, {"name": "get_time", "args": {}})
    result = convert(event)
    assert list(result) == STATUS_KEYS
    assert result["content"] == "Processing with tools: get_weather, get_time"
    assert (result["task_state"], result["final"], result["status"]) == ("working", False, "success")
    assert (result["task_id"], result["context_id"]) == ("task-1", "ctx-1")
    assert result["timestamp"] == "2025-01-02T03:04:05.000006+00:00"
    md = result["metadata"]
    assert md["status"] == "running"
    assert md["kind"] == "agent_thinking_step"
    assert md["tool_info"] == {"tool_calls": [{"name": "get_weather", "args": {}}, {"name": "get_time", "args": {}}]}
    assert "thinking_and_activity_info" in md
    assert md["time"] == 0.25  # the update's own metadata is kept


def test_a_tool_call_holding_output_even_empty_means_finished():
    event = ev.tool_call(CTX, {"name": "get_weather"}, {"name": "get_time", "output": ""})
    result = convert(event)
    assert result["content"] == "Completed get_weather, get_time"
    assert result["metadata"]["status"] == "finished"


def test_the_status_text_wins_over_the_default_tool_message():
    result = convert(ev.tool_result(CTX, "get_weather", "sunny", text="Weather fetched"))
    assert result["content"] == "Weather fetched"
    assert result["metadata"]["status"] == "finished"
    assert convert(ev.tool_result(CTX, "get_weather", "sunny"))["content"] == "Completed get_weather"


def test_only_the_first_status_part_counts_for_tool_messages():
    event = ev.tool_call(CTX, {"name": "search"})
    event.status.message.parts = [Part(root=TextPart(text="")), Part(root=TextPart(text="ignored"))]
    assert convert(event)["content"] == "Processing with tools: search"


def test_tool_progress_ignores_the_update_state_and_final_flag():
    event = ev.tool_result(CTX, "lookup", 42)
    event.status.state = TaskState.completed
    event.final = True
    result = convert(event)
    assert (result["task_state"], result["final"]) == ("working", False)


def test_detection_marks_the_status_in_the_update_metadata_itself():
    event = ev.tool_call(CTX, {"name": "a"})
    detection = A2AConnector._detect_tool_processing_in_status(event)
    assert detection == {
        "is_tool_processing": True,
        "tool_names": ["a"],
        "status_message": "Processing with tools: a",
        "original_metadata": event.metadata,
    }
    assert detection["original_metadata"] is event.metadata
    assert event.metadata["status"] == "running"


@pytest.mark.parametrize("tool_info", [{}, {"name": "x"}, None])
def test_empty_or_unknown_tool_info_is_a_plain_status(tool_info):
    event = ev.status(CTX, TaskState.working, "Looking around", metadata={"tool_info": tool_info})
    assert A2AConnector._detect_tool_processing_in_status(event) == {"is_tool_processing": False}
    result = convert(event)
    assert result["content"] == "Looking around"
    assert result["metadata"]["kind"] == "agent_default"


@pytest.mark.parametrize(
    "tool_info, parts",
    [
        ({"name": "x", "output": 1}, [Part(root=DataPart(data={"a": 1}))]),  # first part is not text
        ({"output": 1}, [Part(root=TextPart(text="done"))]),                # tool result without a name
        ({"tool_calls": [{"args": {}}]}, [Part(root=TextPart(text=""))]),     # tool call without a name
        ({"tool_calls": ["search"]}, [Part(root=TextPart(text=""))]),         # entry that is no dictionary
    ],
    ids=["non-text-first-part", "result-without-name", "call-without-name", "call-not-a-dict"],
)
def test_malformed_tool_information_raises(tool_info, parts):
    event = ev.status(CTX, TaskState.working, metadata={"tool_info": tool_info})
    event.status.message = ev.message_of([], CTX)
    event.status.message.parts = parts
    with pytest.raises((AttributeError, KeyError, TypeError)):
        convert(event)


# ---------------------------------------------------------------- status results


@pytest.mark.parametrize(
    "state, text, final",
    [
        (TaskState.completed, "Task completed successfully.", True),
        (TaskState.completed, "  Task completed successfully \n", True),
        (TaskState.canceled, None, True),
        (TaskState.failed, [], True),
        (TaskState.working, None, False),
    ],
    ids=["standard-text", "no-full-stop-blanks", "canceled-no-message", "failed-no-text", "no-message"],
)
def test_bare_notices_are_dropped(state, text, final):
    assert convert(ev.status(CTX, state, text, final=final)) is None


@pytest.mark.parametrize(
    "state, text, final, content",
    [
        (TaskState.completed, "task completed successfully.", True, "task completed successfully."),
        (TaskState.completed, "Task completed successfully.", False, "Task completed successfully."),
        (TaskState.completed, [""], True, ""),
        (TaskState.failed, "Error during execution: boom", True, "Error during execution: boom"),
        (TaskState.working, ["line one", "line two"], False, "line one\nline two"),
    ],
    ids=["lower-case", "not-final", "one-empty-text", "failed-with-error", "two-texts"],
)
def test_status_results(state, text, final, content):
    result = convert(ev.status(CTX, state, text, final=final))
    assert list(result) == STATUS_KEYS
    assert result["content"] == content
    assert result["task_state"] == state.value
    assert result["final"] is False


def test_status_result_metadata_lays_the_update_metadata_over_the_generated():
    event = ev.status(CTX, TaskState.working, "Searching", metadata={"agent_name": "remote", "time": 2.0})
    assert convert(event)["metadata"] == {
        "kind": "agent_default",
        "message": {"en": "Searching", "id": "Searching"},
        "status": "running",
        "agent_name": "remote",
        "time": 2.0,
    }


def test_status_texts_the_server_sends_for_start_and_end_have_kinds_of_their_own():
    start = convert(ev.status(CTX, TaskState.working, "Performing agent tasks", metadata={"time": 0.3}))
    assert start["metadata"]["kind"] == "agent_step"
    assert start["metadata"]["time"] == 0.3
    end = convert(ev.status(CTX, TaskState.working, "Agent thinking and activity finished"))
    assert end["metadata"]["kind"] == "final_agent_thinking_step"


def test_status_timestamp_is_passed_as_received():
    assert convert(ev.status(CTX, TaskState.working, "x", timestamp=None))["timestamp"] is None


def test_custom_metadata_only_from_a_dictionary():
    assert A2AConnector._extract_custom_metadata_from_status_message(SimpleNamespace()) is None
    assert A2AConnector._extract_custom_metadata_from_status_message(SimpleNamespace(metadata=["x"])) is None
    md = {"a": 1}
    assert A2AConnector._extract_custom_metadata_from_status_message(SimpleNamespace(metadata=md)) is md


def test_update_without_status_gives_none():
    assert convert(TaskStatusUpdateEvent.model_construct(taskId="t", contextId="c", final=False)) is None


PDF = Part(root=FilePart(file=FileWithUri(uri="https://x/r.pdf", name="r.pdf", mimeType="application/pdf")))


def with_parts(event, *parts):
    event.status.message.parts = [*event.status.message.parts, *parts]
    return event


@pytest.mark.parametrize(
    "event, content",
    [(with_parts(ev.status(CTX, TaskState.input_required, "Which one?"), PDF), "Which one?"),
     (with_parts(ev.status(CTX, TaskState.working, []), PDF), "File artifact: r.pdf (URI: https://x/r.pdf)"),
     (with_parts(ev.tool_call(CTX, {"name": "render"}, text="Rendering"), PDF), "Rendering")],
    ids=["beside-a-question", "alone", "in-tool-progress"],
)
def test_files_of_a_status_message_are_listed_under_artifacts(event, content):
    result = convert(event)
    assert list(result) == STATUS_KEYS[:5] + ["artifacts"] + STATUS_KEYS[5:]
    assert result["content"] == content
    assert result["task_state"] == ("working" if event.metadata else event.status.state.value)
    assert [(a["artifact_id"], a["name"], a["mime_type"], a["file_uri"], a["has_file_uri"])
            for a in result["artifacts"]] == [(None, "r.pdf", "application/pdf", "https://x/r.pdf", True)]


# ---------------------------------------------------------------- final status updates


def reply_through(items):
    """The results the stream dispatch makes of these items, read with one tracker."""
    tracker = A2AConnector._create_artifact_tracker()
    return [r for r in (A2AConnector._process_stream_chunk(item, tracker) for item in items) if r is not None]


ANSWER = ev.text_artifact(CTX, "The answer", name="answer", artifact_id="a")
LAST = ev.text_artifact(CTX, "The answer", name="final_response", artifact_id="f", last_chunk=True)
NOTES = ev.text_artifact(CTX, "notes", name="notes", artifact_id="n")


@pytest.mark.parametrize(
    "items, results, last",
    [
        # The answer's last chunk gave the final result; the bare completion after it adds nothing.
        ([LAST, ev.status(CTX, TaskState.completed, "Task completed successfully.", final=True)],
         1, ("completed", "The answer", True, [])),
        ([LAST, ev.status(CTX, TaskState.completed, final=True)], 1, ("completed", "The answer", True, [])),
        # What came after the last chunk is not lost.
        ([LAST, NOTES, ev.status(CTX, TaskState.completed, final=True)], 3,
         ("completed", "The answer", True, ["n"])),
        ([LAST, ev.status(CTX, TaskState.failed, "crashed", final=True)], 2, ("failed", "crashed", True, [])),
        # Without a last chunk the final status closes the reply: the answer the artifacts gave, else its text.
        ([ANSWER, ev.status(CTX, TaskState.completed, "Done.", final=True)], 2,
         ("completed", "The answer", True, ["a"])),
        ([ev.status(CTX, TaskState.completed, "Done.", final=True)], 1, ("completed", "Done.", True, [])),
        ([ev.status(CTX, TaskState.completed, "Task completed successfully.", final=True)], 1,
         ("completed", "", True, [])),
        # Any other ending puts its own text first.
        ([ANSWER, ev.status(CTX, TaskState.input_required, "Which city?", final=True)], 2,
         ("input-required", "Which city?", True, ["a"])),
        ([ANSWER, ev.status(CTX, TaskState.canceled, final=True)], 2, ("canceled", "The answer", True, ["a"])),
        # A status that is not final stays a status result.
        ([ev.status(CTX, TaskState.input_required, "Which city?")], 1, ("input-required", "Which city?", False, None)),
    ],
    ids=["bare-completion-after-the-answer", "empty-completion-after-the-answer", "artifact-after-the-answer",
         "failed-after-the-answer", "answer-then-completion-text", "completion-text-alone", "standard-text-alone",
         "input-required-after-an-answer", "canceled-without-text", "not-final"],
)
def test_a_final_status_update_closes_the_reply(items, results, last):
    got = reply_through(items)
    assert len(got) == results
    final = got[-1]
    artifacts = [a["artifact_id"] for a in final["artifacts"]] if "artifacts" in final else None
    assert (final["task_state"], final["content"], final["final"], artifacts) == last


def test_the_final_status_result_carries_the_updates_metadata_and_timestamp():
    [result] = reply_through([ev.status(CTX, TaskState.failed, "Out of quota.", final=True,
                                        metadata={"time": 2.5, "agent_name": "remote"})])
    assert list(result) == TASK_KEYS
    assert (result["task_id"], result["context_id"]) == ("task-1", "ctx-1")
    assert result["timestamp"] == "2025-01-02T03:04:05.000006+00:00"
    assert result["metadata"] == {"kind": "final_response",
                                  "message": {"en": "Performing agent tasks", "id": "Melakukan tugas agen"},
                                  "status": "finished", "time": 2.5, "agent_name": "remote"}


# ---------------------------------------------------------------- tasks


def text_artifact(artifact_id, *texts, name=None):
    return Artifact(artifactId=artifact_id, name=name, parts=[Part(root=TextPart(text=t)) for t in texts])


def test_task_texts_come_from_its_artifacts_before_its_status():
    task = ev.task(CTX, TaskState.completed, text="status text",
                   artifacts=[text_artifact("a1", "one", name="first"), text_artifact("a2", "two", "three")])
    result = A2AConnector._process_task_object(task, [])
    assert list(result) == TASK_KEYS
    # The parts of one artifact are the chunks it was sent in: they run on; artifacts stand on lines of their own.
    assert result["content"] == "one\ntwothree"
    assert (result["task_state"], result["final"]) == ("completed", True)
    assert (result["task_id"], result["context_id"]) == ("task-1", "ctx-1")
    assert_now(result["timestamp"])
    assert result["metadata"]["kind"] == "final_response"
    assert result["metadata"]["status"] == "finished"
    assert [a["artifact_id"] for a in result["artifacts"]] == ["a1", "a2"]
    assert result["artifacts"][1]["parts"] == 2


FILE = Artifact(artifactId="f", name="chart",
                parts=[Part(root=FilePart(file=FileWithBytes(bytes="QUJD", name="c.png", mimeType="image/png")))])


def test_task_without_artifact_texts_uses_its_status_text():
    result = A2AConnector._process_task_object(ev.task(CTX, TaskState.working, text="halfway", artifacts=[FILE]), [])
    assert result["content"] == "halfway"
    assert result["final"] is False
    assert result["metadata"] == {
        "kind": "agent_default", "message": {"en": "halfway", "id": "halfway"}, "status": "running",
    }


@pytest.mark.parametrize("state", [TaskState.completed, TaskState.working])
def test_task_without_any_text_or_artifact_gives_none(state):
    assert A2AConnector._process_task_object(ev.task(CTX, state), []) is None


def test_task_without_text_gives_its_files_once_it_ended():
    assert A2AConnector._process_task_object(ev.task(CTX, TaskState.working, artifacts=[FILE]), []) is None
    result = A2AConnector._process_task_object(ev.task(CTX, TaskState.completed, artifacts=[FILE]), [])
    # A reply of files alone reads as their descriptions.
    assert (result["content"], result["final"], result["task_state"]) == (
        "File artifact: c.png (4 bytes base64 data)", True, "completed")
    assert [(a["artifact_id"], a["file_name"], a["file_data"]) for a in result["artifacts"]] == [("f", "c.png", "QUJD")]


def test_task_data_parts_read_as_json_text_and_mixed_artifacts_keep_every_file():
    mixed = Artifact(artifactId="m", name="report", parts=[
        Part(root=TextPart(text="See the files.")), Part(root=DataPart(data={"rows": 2})), *FILE.parts,
        Part(root=FilePart(file=FileWithUri(uri="https://x/r.pdf", name="r.pdf", mimeType="application/pdf")))])
    result = A2AConnector._process_task_object(ev.task(CTX, TaskState.completed, artifacts=[mixed]), [])
    assert result["content"] == 'See the files.\n{"rows": 2}'
    assert [(a["artifact_id"], a["file_name"], a["parts"]) for a in result["artifacts"]] == [
        ("m", "c.png", 4), ("m", "r.pdf", 4)]


def test_task_artifacts_merge_behind_the_collected_ones_by_id():
    collected = [{"artifact_id": "a1", "name": "seen"}, {"artifact_id": "x", "name": "other"}]
    task = ev.task(CTX, TaskState.completed, artifacts=[
        text_artifact("a1", "dup"), text_artifact("b", "new"), text_artifact("b", "again")])
    merged = A2AConnector._convert_and_merge_task_artifacts(task, collected)
    assert [a["artifact_id"] for a in merged] == ["a1", "x", "b"]
    assert merged[0] is collected[0]
    assert len(collected) == 2


@pytest.mark.parametrize(
    "state, final",
    [(TaskState.completed, True), (TaskState.failed, True), (TaskState.canceled, True),
     (TaskState.input_required, True), (TaskState.rejected, True), (TaskState.auth_required, True),
     (TaskState.working, False), (TaskState.submitted, False), (TaskState.unknown, False)],
)
def test_final_task_states(state, final):
    assert A2AConnector._is_task_final_state(state) is final


# ---------------------------------------------------------------- messages


def test_a_message_reply_is_the_final_completed_result():
    result = A2AConnector._process_message_object(ev.message(CTX, "Hi", "there"))
    assert list(result) == TASK_KEYS
    assert result["content"] == "Hi\nthere"
    assert (result["task_state"], result["final"], result["task_id"]) == ("completed", True, "task-1")
    assert result["artifacts"] == []
    assert_now(result["timestamp"])
    assert result["metadata"] == {"kind": "final_response",
                                  "message": {"en": "Performing agent tasks", "id": "Melakukan tugas agen"},
                                  "status": "finished"}


def test_a_message_of_files_alone_is_a_result_and_one_without_parts_gives_none():
    result = A2AConnector._process_message_object(ev.message(CTX, parts=FILE.parts))
    assert result["content"] == "File artifact: c.png (4 bytes base64 data)"
    assert [(a["name"], a["file_name"], a["mime_type"], a["file_data"]) for a in result["artifacts"]] == [
        ("c.png", "c.png", "image/png", "QUJD")]
    assert A2AConnector._process_message_object(ev.message(CTX, parts=[])) is None


def test_message_data_part_reads_as_its_json_text():
    result = A2AConnector._process_message_object(ev.message(CTX, parts=[Part(root=DataPart(data={"a": 1}))]))
    assert result["content"] == '{"a": 1}'


def test_message_without_task_id():
    message = ev.message(CTX, "x")
    message.taskId = None
    assert A2AConnector._process_message_object(message)["task_id"] is None
