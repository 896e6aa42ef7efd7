"""BaseA2AExecutor: the streamed answer — chunks of one text artifact, closed by the final
response, then the completed state."""

import pytest
from a2a.server.events.event_queue import EventQueue
from a2a.types import TaskArtifactUpdateEvent, TaskState, TaskStatusUpdateEvent

from executor_harness import CONTEXT_ID, TASK_ID, Clock, Probe, drain, text_of, updater
from scripted_agents import chunk_event, final_event
from vesk_agents.a2a.server import base_executor as be

LOGGER = "vesk_agents.a2a.server.base_executor"


@pytest.fixture
def clock(monkeypatch):
    fake = Clock()
    monkeypatch.setattr(be, "time", fake)
    return fake


class FailingQueue(EventQueue):
    """A real event queue whose first `failures` enqueues raise."""

    def __init__(self, failures=1):
        super().__init__()
        self.failures = failures

    async def enqueue_event(self, event):
        if self.failures:
            self.failures -= 1
            raise RuntimeError("queue down")
        await super().enqueue_event(event)


async def play(executor, up, chunks, final):
    results = []
    for text in chunks:
        results.append(await executor._handle_content_chunk_event(
            chunk_event(text), up.event_queue, TASK_ID, CONTEXT_ID, {}))
    results.append(await executor._handle_final_response_event(
        final_event(final), up, up.event_queue, TASK_ID, CONTEXT_ID, {}))
    return results


async def test_chunks_and_final_response_are_one_artifact_then_completed(clock, records):
    executor, up = Probe(), updater()
    results = await play(executor, up, ["The ", "answer ", "is "], "42.")
    events = drain(up.event_queue)
    artifacts = [e for e in events if isinstance(e, TaskArtifactUpdateEvent)]
    assert results == [False, False, False, True]
    assert len({a.artifact.artifactId for a in artifacts}) == 1
    assert {a.artifact.name for a in artifacts} == {"streaming_response"}
    assert [a.append for a in artifacts] == [False, True, True, True]
    assert [a.lastChunk for a in artifacts] == [False, False, False, True]
    assert [a.artifact.parts[0].root.text for a in artifacts] == ["The ", "answer ", "is ", "42."]
    assert all(a.artifact.description == "Streaming response from the agent." for a in artifacts)
    [done] = [e for e in events if isinstance(e, TaskStatusUpdateEvent)]
    assert events[-1] is done
    assert (done.status.state, done.final, text_of(done)) == (TaskState.completed, True, "Task completed successfully.")
    assert (done.status.message.taskId, done.status.message.contextId) == (TASK_ID, CONTEXT_ID)
    assert "Sent content as artifact: streaming_response (append=False, lastChunk=False)" in records(LOGGER, "DEBUG")
    assert "Sent content as artifact: streaming_response (append=True, lastChunk=True)" in records(LOGGER, "DEBUG")


async def test_a_final_response_without_chunks_is_one_final_response_artifact():
    executor, up = Probe(), updater()
    await play(executor, up, [], "Only answer.")
    artifact, done = drain(up.event_queue)
    assert (artifact.artifact.name, artifact.append, artifact.lastChunk) == ("final_response", False, True)
    assert artifact.artifact.description == "Streaming response from the agent."
    assert done.status.state == TaskState.completed


@pytest.mark.parametrize("content", ["", None])
async def test_an_empty_final_response_sends_no_artifact_but_completes(content):
    executor, up = Probe(), updater()
    await executor._handle_content_chunk_event(chunk_event("part"), up.event_queue, TASK_ID, CONTEXT_ID, {})
    done = await executor._handle_final_response_event(
        final_event(content), up, up.event_queue, TASK_ID, CONTEXT_ID, {})
    events = drain(up.event_queue)
    assert done is True
    assert [type(e).__name__ for e in events] == ["TaskArtifactUpdateEvent", "TaskStatusUpdateEvent"]
    assert events[1].status.state == TaskState.completed


async def test_an_empty_chunk_is_sent_and_opens_the_artifact():
    executor, up = Probe(), updater()
    await executor._handle_content_chunk_event(chunk_event(""), up.event_queue, TASK_ID, CONTEXT_ID, {})
    [event] = drain(up.event_queue)
    assert event.artifact.parts[0].root.text == "" and event.append is False
    assert executor._streaming_artifacts == {TASK_ID: True}


async def test_a_chunk_that_did_not_reach_the_queue_does_not_open_the_artifact(records):
    executor, up = Probe(), updater(queue=FailingQueue(failures=1))
    results = await play(executor, up, ["lost ", "kept "], "end")
    artifacts = drain(up.event_queue)[:-1]
    assert results == [False, False, True]
    assert records(LOGGER, "ERROR") == ["Failed to send content as artifact: queue down"]
    # The second chunk is the first the client sees: not appended, with the id made for the lost one.
    assert [a.append for a in artifacts] == [False, True]
    assert {a.artifact.artifactId for a in artifacts} == {executor._streaming_artifact_ids[TASK_ID]}


async def test_an_answer_that_cannot_be_delivered_never_completes_the_task():
    # The error goes on to the stream's reader, which reports the task failed with its text.
    executor, up = Probe(), updater(queue=FailingQueue(failures=1))
    with pytest.raises(RuntimeError, match="queue down"):
        await play(executor, up, [], "answer")
    assert drain(up.event_queue) == []


@pytest.mark.parametrize("content", [
    [{"type": "reasoning", "reasoning": "hidden"}, {"type": "text", "text": "The "}, "answer."],
    "The answer.",
])
async def test_answer_text_of_content_blocks_is_their_text_blocks(content):
    executor, up = Probe(), updater()
    await executor._handle_content_chunk_event(chunk_event(content), up.event_queue, TASK_ID, CONTEXT_ID, {})
    await executor._handle_final_response_event(final_event(content), up, up.event_queue, TASK_ID, CONTEXT_ID, {})
    chunk, final, done = drain(up.event_queue)
    assert chunk.artifact.parts[0].root.text == final.artifact.parts[0].root.text == "The answer."
    assert done.status.state == TaskState.completed


async def test_every_send_and_the_completed_status_carry_the_time_of_their_moment(clock):
    executor, up = Probe(), updater()
    first, last = {}, {"kind": "final_response"}
    await executor._handle_content_chunk_event(chunk_event("a"), up.event_queue, TASK_ID, CONTEXT_ID, first)
    clock.now += 1.25
    await executor._handle_final_response_event(final_event("b"), up, up.event_queue, TASK_ID, CONTEXT_ID, last)
    chunk, final, done = drain(up.event_queue)
    assert chunk.metadata == {"time": 0.0}
    assert final.metadata == {"kind": "final_response", "time": 1.25}
    assert done.metadata == last == {"kind": "final_response", "time": 1.25}


async def test_the_sender_reuses_the_tasks_artifact_id_and_keeps_tasks_apart():
    executor = Probe()
    queue = EventQueue()
    for task_id in ("t1", "t2", "t1"):
        await executor._send_content_as_artifact("x", queue, task_id, CONTEXT_ID)
    a, b, c = drain(queue)
    assert a.artifact.artifactId == c.artifact.artifactId != b.artifact.artifactId
    assert (a.append, a.lastChunk, a.metadata) == (True, False, None)
