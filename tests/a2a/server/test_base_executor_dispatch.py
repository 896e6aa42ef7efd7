"""BaseA2AExecutor: one stream item becomes A2A traffic — merged metadata, attached artifacts
first, then the handler of its event type."""

import copy

import pytest
from a2a.types import TaskArtifactUpdateEvent, TaskState, TaskStatusUpdateEvent
from vesk_core.schema import Chunk

from executor_harness import CONTEXT_ID, TASK_ID, Clock, Probe, drain, text_of, updater
from scripted_agents import (
    chunk_event,
    error_event,
    event,
    failure_item,
    final_event,
    payload,
    status_event,
    tool_call_event,
    tool_result_event,
)
from vesk_agents.a2a.server import base_executor as be
from vesk_agents.types import A2AStreamEventType

LOGGER = "vesk_agents.a2a.server.base_executor"


@pytest.fixture
def clock(monkeypatch):
    fake = Clock()
    monkeypatch.setattr(be, "time", fake)
    return fake


async def dispatch(executor, chunk, metadata=None, up=None):
    up = up or updater()
    result = await executor._handle_stream_event(
        chunk=chunk, updater=up, task_id=TASK_ID, context_id=CONTEXT_ID, event_queue=up.event_queue,
        metadata=metadata)
    return result, drain(up.event_queue)


# ---------------------------------------------------------------- event metadata


def test_the_layers_of_event_metadata_later_ones_winning():
    references = [Chunk(content="ref one", metadata={"source": "doc.pdf"})]
    chunk = event(
        A2AStreamEventType.TOOL_RESULT, "x",
        metadata={"kind": "agent_thinking_step", "tool_info": {"from": "metadata"}, "step_usage": {"kept": 1}},
        tool_info={"name": "add"}, references=references, step_usage={}, total_usage={"total_tokens": 3},
        thinking_and_activity_info={"data_type": "thinking"},
    )
    given = {"user": "u1", "kind": "request"}
    before = copy.deepcopy(given)
    merged = Probe()._prepare_event_metadata(chunk, given)
    assert merged == {
        "user": "u1",
        "kind": "agent_thinking_step",
        "tool_info": {"name": "add"},  # a non-empty top-level value wins
        "step_usage": {"kept": 1},  # an empty one leaves the metadata's value
        "references": [references[0].model_dump()],
        "total_usage": {"total_tokens": 3},
        "thinking_and_activity_info": {"data_type": "thinking"},
    }
    assert given == before and merged is not given


@pytest.mark.parametrize("given", [None, {}])
def test_without_any_metadata_the_event_metadata_is_empty(given):
    assert Probe()._prepare_event_metadata(event(A2AStreamEventType.STATUS_UPDATE, metadata=None), given) == {}


def test_empty_references_and_usage_are_not_copied():
    chunk = event(A2AStreamEventType.STATUS_UPDATE, references=[], total_usage={}, metadata=None)
    assert Probe()._prepare_event_metadata(chunk, None) == {}


# ---------------------------------------------------------------- dispatch by type


async def test_a_tool_call_is_a_working_update_with_request_and_event_metadata(clock):
    executor = Probe()
    chunk = tool_call_event("add", {"a": 1}, content="Processing with tools: add")
    result, [update] = await dispatch(executor, chunk, metadata={"user": "u1"})
    assert result is False
    assert (update.status.state, update.final, text_of(update)) == (TaskState.working, False,
                                                                    "Processing with tools: add")
    message = update.status.message
    assert (message.role.value, message.taskId, message.contextId, message.metadata) == ("agent", TASK_ID, CONTEXT_ID,
                                                                                         None)
    assert len(message.messageId) == 36
    assert update.metadata == {"user": "u1", "kind": "agent_thinking_step", "status": "running",
                               "tool_info": chunk["tool_info"], "time": 0.0}


@pytest.mark.parametrize(
    ("tool_info", "text"),
    [({"name": "add", "output": "3"}, "Completed add"), (None, "the content"), ({}, "the content"),
     ({"name": "", "output": "3"}, "the content"), ({"output": "3"}, "the content")],
    ids=["named", "no tool info", "empty tool info", "empty name", "no name"],
)
async def test_a_tool_result_reports_completed_tool_or_its_content(tool_info, text):
    chunk = event(A2AStreamEventType.TOOL_RESULT, "the content", tool_info=tool_info)
    assert Probe()._extract_tool_result_status_message(chunk) == text
    result, [update] = await dispatch(Probe(), chunk)
    assert (result, update.status.state, text_of(update)) == (False, TaskState.working, text)


async def test_a_status_notice_carries_only_what_the_event_carries(clock):
    chunk = status_event("Thinking", metadata={"kind": "agent_step"}, step_usage={"input_tokens": 4})
    result, [update] = await dispatch(Probe(), chunk, metadata={"user": "u1"})
    assert result is False
    assert text_of(update) == "Thinking" and update.status.state == TaskState.working
    assert update.metadata == {"kind": "agent_step", "step_usage": {"input_tokens": 4}, "time": 0.0}


@pytest.mark.parametrize("is_final", [True, False])
async def test_an_error_event_fails_the_task_final_whatever_its_is_final(is_final, clock):
    result, [update] = await dispatch(Probe(), error_event("Tool exploded", is_final=is_final), metadata={"u": 1})
    assert result is True
    assert (update.status.state, update.final, text_of(update)) == (TaskState.failed, True, "Tool exploded")
    assert (update.taskId, update.contextId) == (TASK_ID, CONTEXT_ID)
    assert update.metadata == {"time": 0.0}


async def test_the_stream_failure_item_delivers_its_artifacts_then_fails_the_task():
    item = failure_item("model down", artifacts=[payload("partial", "p.txt", "text/plain")])
    result, events = await dispatch(Probe(), item)
    assert result is True
    artifact, failed = events
    assert isinstance(artifact, TaskArtifactUpdateEvent) and artifact.artifact.name == "p.txt"
    assert (failed.status.state, failed.final, text_of(failed)) == (TaskState.failed, True, "Error: model down")


@pytest.mark.parametrize(
    ("chunk", "shown"),
    [({"event_type": "tool_call", "content": "x", "artifacts": [payload("f", "f.txt")]}, "tool_call"),
     ({"status": "working", "content": "x"}, "None"), ({"content": "x"}, "None")],
    ids=["plain string type", "working item", "no status"],
)
async def test_an_unknown_item_is_logged_its_artifacts_still_sent(chunk, shown, records):
    result, events = await dispatch(Probe(), chunk)
    assert result is False
    assert all(isinstance(e, TaskArtifactUpdateEvent) for e in events)
    assert len(events) == len(chunk.get("artifacts") or [])
    assert records(LOGGER, "WARNING") == [f"Unknown event type: {shown}"]


async def test_artifacts_of_an_item_go_out_before_the_item_itself():
    chunk = tool_result_event(artifacts=[payload(b"\x89PNG", "c.png", "image/png")])
    _, events = await dispatch(Probe(), chunk)
    assert [type(e).__name__ for e in events] == ["TaskArtifactUpdateEvent", "TaskStatusUpdateEvent"]
    _, events = await dispatch(Probe(), final_event("done", artifacts=[payload(b"x", "r.bin")]))
    assert [e.artifact.name if isinstance(e, TaskArtifactUpdateEvent) else e.status.state.value for e in events] == [
        "r.bin", "final_response", "completed"]


async def test_answer_events_get_the_final_metadata_with_the_time(clock):
    executor = Probe()
    _, [first] = await dispatch(executor, chunk_event("a", metadata={"kind": "agent_step"}), metadata={"u": 1})
    clock.now += 0.5
    _, events = await dispatch(executor, final_event("b", step_usage={"output_tokens": 2}), metadata={"u": 1})
    assert first.metadata == {"u": 1, "kind": "agent_step", "time": 0.0}
    final, done = events
    expected = {"u": 1, "kind": "final_response", "status": "finished", "step_usage": {"output_tokens": 2},
                "time": 0.5}
    assert final.metadata == expected and done.metadata == expected
    assert isinstance(done, TaskStatusUpdateEvent) and done.final


async def test_the_given_metadata_is_left_unchanged():
    given = {"user": "u1"}
    await dispatch(Probe(), tool_call_event(metadata={"kind": "agent_thinking_step"}), metadata=given)
    await dispatch(Probe(), final_event("x"), metadata=given)
    assert given == {"user": "u1"}


async def test_an_item_without_content_fails_the_dispatch():
    with pytest.raises(KeyError):
        await dispatch(Probe(), {"event_type": A2AStreamEventType.STATUS_UPDATE})
