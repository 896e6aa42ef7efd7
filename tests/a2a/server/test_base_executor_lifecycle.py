"""BaseA2AExecutor: the class and its record, per-task state, request checks, timed status
updates and the agent processing task."""

import asyncio
import dataclasses
import inspect
import re
from abc import ABC

import pytest
from a2a.server.agent_execution import AgentExecutor
from a2a.server.events.event_queue import EventQueue
from a2a.types import DataPart, Part, TaskState

from executor_harness import CONTEXT_ID, TASK_ID, Clock, Probe, drain, request_context, statuses, text_of, updater
from vesk_agents.a2a.server import base_executor as be
from vesk_agents.a2a.server.base_executor import BaseA2AExecutor, StatusUpdateParams

LOGGER = "vesk_agents.a2a.server.base_executor"
DICTS = ["_active_tasks", "_processed_artifacts", "_streaming_artifacts", "_streaming_artifact_ids", "_task_start_times"]
OPERATIONS = [
    "__init__", "_remove_active_task", "_apply_cumulative_time", "_handle_initial_execute_checks",
    "_extract_metadata", "_update_status", "_execute_agent_processing", "_handle_artifact_event",
    "_is_duplicate_artifact", "_create_a2a_artifact", "_create_artifact_part", "_send_artifact_to_client",
    "_send_content_as_artifact", "_handle_stream_event", "_prepare_event_metadata", "_process_event_artifacts",
    "_handle_tool_call_event", "_handle_tool_result_event", "_handle_content_chunk_event",
    "_handle_final_response_event", "_handle_status_update_event", "_handle_error_event",
    "_extract_tool_result_status_message", "execute", "cancel",
]
ASYNC_OPERATIONS = {
    "_handle_initial_execute_checks", "_update_status", "_execute_agent_processing", "_handle_artifact_event",
    "_send_artifact_to_client", "_send_content_as_artifact", "_handle_stream_event", "_process_event_artifacts",
    "_handle_tool_call_event", "_handle_tool_result_event", "_handle_content_chunk_event",
    "_handle_final_response_event", "_handle_status_update_event", "_handle_error_event", "execute", "cancel",
}


@pytest.fixture
def clock(monkeypatch):
    fake = Clock()
    monkeypatch.setattr(be, "time", fake)
    return fake


# ---------------------------------------------------------------- the class and its record


def test_status_update_params_is_a_plain_record_with_defaults():
    assert dataclasses.is_dataclass(StatusUpdateParams)
    assert StatusUpdateParams.__doc__ == "Parameters for status updates."
    assert [f.name for f in dataclasses.fields(StatusUpdateParams)] == ["metadata", "final", "task_id", "context_id"]
    params = StatusUpdateParams()
    assert (params.metadata, params.final, params.task_id, params.context_id) == (None, False, None, None)
    assert StatusUpdateParams(final=True, task_id="t").final is True


def test_the_base_is_an_abstract_sdk_executor_with_its_operations_in_order():
    assert BaseA2AExecutor.__bases__ == (AgentExecutor, ABC)
    assert BaseA2AExecutor.__abstractmethods__ == frozenset({"execute"})
    with pytest.raises(TypeError):
        BaseA2AExecutor()
    assert [name for name in vars(BaseA2AExecutor) if name in OPERATIONS] == OPERATIONS
    for name in OPERATIONS:
        assert inspect.iscoroutinefunction(getattr(BaseA2AExecutor, name)) == (name in ASYNC_OPERATIONS), name
    assert list(inspect.signature(BaseA2AExecutor._send_content_as_artifact).parameters) == [
        "self", "content", "event_queue", "task_id", "context_id", "append", "last_chunk", "artifact_name", "metadata"]


async def test_an_executor_without_execute_cannot_be_made_and_the_base_execute_is_not_implemented():
    class Incomplete(BaseA2AExecutor):
        pass

    with pytest.raises(TypeError):
        Incomplete()

    class CallsBase(BaseA2AExecutor):
        async def execute(self, context, event_queue):
            return await super().execute(context, event_queue)

    with pytest.raises(NotImplementedError) as error:
        await CallsBase().execute(request_context("hi"), EventQueue())
    assert str(error.value) == "Concrete A2A executors must implement the 'execute' method."


def test_a_new_executor_holds_five_empty_dictionaries():
    executor = Probe()
    assert list(vars(executor)) == DICTS
    assert all(getattr(executor, name) == {} for name in DICTS)
    executor._remove_active_task("never-seen")
    assert all(getattr(executor, name) == {} for name in DICTS)


def test_remove_active_task_drops_the_task_from_every_dictionary_and_nothing_else():
    executor = Probe()
    for name in DICTS:
        getattr(executor, name).update({TASK_ID: object(), "other": object()})
    executor._remove_active_task(TASK_ID)
    assert all(list(getattr(executor, name)) == ["other"] for name in DICTS)


# ---------------------------------------------------------------- cumulative time


def test_the_task_clock_starts_at_its_first_stamping(clock):
    executor = Probe()
    first, later = {}, {"time": 0.123, "kind": "x"}
    executor._apply_cumulative_time(TASK_ID, first)
    clock.now += 2.5
    executor._apply_cumulative_time(TASK_ID, later)
    assert first == {"time": 0.0}
    assert later == {"time": 2.5, "kind": "x"}  # a tool's own duration is replaced
    assert executor._task_start_times == {TASK_ID: 100.0}


def test_metadata_none_is_not_stamped_and_starts_no_clock(clock):
    executor = Probe()
    executor._apply_cumulative_time(TASK_ID, None)
    assert executor._task_start_times == {}


def test_a_clock_that_goes_back_never_gives_a_negative_time(clock):
    executor = Probe()
    executor._apply_cumulative_time(TASK_ID, {})
    clock.now -= 1.0
    stamped = {}
    executor._apply_cumulative_time(TASK_ID, stamped)
    assert stamped["time"] == 0.0


# ---------------------------------------------------------------- request checks


@pytest.mark.parametrize(
    ("context", "text"),
    [
        (request_context(message=False), "No message content provided."),
        (request_context(parts=[]), "No message content provided."),
        (request_context(parts=[Part(root=DataPart(data={"a": 1}))]), "Extracted query is empty."),
        (request_context(""), "Extracted query is empty."),
    ],
    ids=["no message", "no parts", "only data parts", "empty text"],
)
async def test_a_request_without_text_fails_the_task(context, text):
    queue = EventQueue()
    assert await Probe()._handle_initial_execute_checks(context, queue) == (None, None, None)
    [event] = drain(queue)
    assert event.status.state == TaskState.failed and event.final is True
    assert text_of(event) == text
    assert event.status.message.taskId is None and event.status.message.contextId is None


@pytest.mark.parametrize(
    ("current_state", "states"),
    [(None, [TaskState.submitted, TaskState.working]), (TaskState.input_required, [TaskState.working])],
    ids=["new task", "existing task"],
)
async def test_an_accepted_request_is_opened_and_gives_query_and_metadata(current_state, states):
    queue = EventQueue()
    context = request_context("a", "b", metadata={"user": "u1"}, current_state=current_state)
    opened, query, metadata = await Probe()._handle_initial_execute_checks(context, queue)
    assert query == "a\nb"
    assert metadata == {"user": "u1"}
    assert (opened.task_id, opened.context_id) == (TASK_ID, CONTEXT_ID)
    assert [e.status.state for e in drain(queue)] == states


async def test_a_query_of_one_blank_passes_the_checks():
    _, query, _ = await Probe()._handle_initial_execute_checks(request_context(" "), EventQueue())
    assert query == " "


def test_request_metadata_is_an_independent_copy(records):
    given = {"a": {"nested": 1}}
    context = request_context("hi", metadata=given)
    extracted = Probe()._extract_metadata(context)
    extracted["b"] = 2
    assert given == {"a": {"nested": 1}}
    assert extracted["a"] is given["a"]
    assert records(LOGGER, "DEBUG")[-1] == "Final extracted metadata: {'a': {'nested': 1}}"
    assert Probe()._extract_metadata(request_context("hi")) == {}
    assert Probe()._extract_metadata(request_context(message=False)) == {}


# ---------------------------------------------------------------- status updates


async def test_a_status_update_without_params_takes_the_ids_from_the_message(clock):
    executor, up = Probe(), updater()
    message = be.new_agent_text_message("hello", context_id="c-9", task_id="t-9")
    await executor._update_status(up, TaskState.working, message)
    [event] = drain(up.event_queue)
    assert (event.taskId, event.contextId, event.final) == ("t-9", "c-9", False)
    assert event.metadata == {"time": 0.0}
    assert event.status.message is message
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", event.status.timestamp)


async def test_the_callers_non_empty_metadata_is_written_and_an_empty_one_left_alone(clock):
    executor, up = Probe(), updater()
    message = be.new_agent_text_message("x")
    given = {"kind": "agent_step"}
    await executor._update_status(up, TaskState.working, message, StatusUpdateParams(
        metadata=given, task_id=TASK_ID, context_id=CONTEXT_ID))
    empty = {}
    clock.now += 1.0
    await executor._update_status(up, TaskState.working, message, StatusUpdateParams(
        metadata=empty, final=True, task_id=TASK_ID, context_id=CONTEXT_ID))
    first, second = drain(up.event_queue)
    assert given == {"kind": "agent_step", "time": 0.0} and first.metadata == given
    assert empty == {} and second.metadata == {"time": 1.0} and second.final is True


@pytest.mark.parametrize("missing", ["task_id", "context_id"])
async def test_a_status_update_without_ids_raises_and_sends_nothing(missing):
    executor, up = Probe(), updater()
    ids = {"task_id": TASK_ID, "context_id": CONTEXT_ID}
    ids.pop(missing)
    with pytest.raises(ValueError, match="^task_id and context_id must be provided or available in the message$"):
        await executor._update_status(up, TaskState.working, be.new_agent_text_message("x"), StatusUpdateParams(**ids))
    assert drain(up.event_queue) == []


class StatusQueue:
    """A queue offering enqueue_status, optionally failing it with an error."""

    def __init__(self, error=None):
        self.error = error
        self.status_events, self.events = [], []

    async def enqueue_status(self, event):
        if self.error:
            raise self.error
        self.status_events.append(event)

    async def enqueue_event(self, event):
        self.events.append(event)


@pytest.mark.parametrize(
    ("error", "via_status", "via_event"),
    [(None, 1, 0), (AttributeError("gone"), 0, 1)],
    ids=["enqueue_status", "attribute error falls back"],
)
async def test_a_queue_with_enqueue_status_takes_the_event_there(error, via_status, via_event):
    queue = StatusQueue(error)
    up = updater(queue=queue)
    await Probe()._update_status(up, TaskState.working, be.new_agent_text_message("x", "c", "t"))
    assert (len(queue.status_events), len(queue.events)) == (via_status, via_event)


async def test_an_other_error_of_enqueue_status_reaches_the_caller():
    up = updater(queue=StatusQueue(RuntimeError("queue down")))
    with pytest.raises(RuntimeError, match="queue down"):
        await Probe()._update_status(up, TaskState.working, be.new_agent_text_message("x", "c", "t"))


async def test_a_failed_time_stamping_is_logged_and_the_update_still_sent(records):
    class NoClock(Probe):
        def _apply_cumulative_time(self, task_id, metadata):
            raise RuntimeError("no clock")

    up = updater()
    await NoClock()._update_status(up, TaskState.working, be.new_agent_text_message("x", "c", "t"))
    [event] = drain(up.event_queue)
    assert event.metadata == {}
    assert records(LOGGER, "WARNING") == ["Failed to apply cumulative time for task t: no clock"]


# ---------------------------------------------------------------- agent processing


async def test_a_processing_that_ends_normally_reports_nothing_and_leaves_no_state():
    executor, up = Probe(), updater()
    seen = {}

    async def processing():
        seen["task"] = executor._active_tasks[TASK_ID]
        executor._apply_cumulative_time(TASK_ID, {})
        executor._processed_artifacts[TASK_ID] = {"h"}

    await executor._execute_agent_processing(processing(), up, TASK_ID, CONTEXT_ID)
    assert seen["task"].done()
    assert drain(up.event_queue) == []
    assert all(getattr(executor, name) == {} for name in DICTS)


async def test_a_failed_processing_is_logged_and_reported_with_its_real_elapsed_time(clock, caplog):
    caplog.set_level("DEBUG")
    executor, up = Probe(), updater()

    async def processing():
        executor._apply_cumulative_time(TASK_ID, {})
        clock.now += 2.5
        raise ValueError("boom")

    await executor._execute_agent_processing(processing(), up, TASK_ID, CONTEXT_ID)
    [event] = statuses(drain(up.event_queue))
    assert event.status.state == TaskState.failed and event.final is True
    assert text_of(event) == "Error during execution: boom"
    assert (event.taskId, event.contextId) == (TASK_ID, CONTEXT_ID)
    assert event.metadata == {"time": 2.5}
    [record] = [r for r in caplog.records if r.name == LOGGER and r.levelname == "ERROR"]
    assert record.getMessage() == f"Error during agent execution for task {TASK_ID}: boom"
    assert record.exc_info and isinstance(record.exc_info[1], ValueError)
    assert all(getattr(executor, name) == {} for name in DICTS)


async def test_a_cancelled_processing_is_reported_canceled_as_final_and_absorbed(clock, records):
    executor, up = Probe(), updater()
    started = asyncio.Event()

    async def processing():
        executor._apply_cumulative_time(TASK_ID, {})
        started.set()
        await asyncio.sleep(3600)

    running = asyncio.create_task(executor._execute_agent_processing(processing(), up, TASK_ID, CONTEXT_ID))
    await started.wait()
    clock.now += 1.5
    executor._active_tasks[TASK_ID].cancel()
    await running  # no exception
    [event] = drain(up.event_queue)
    assert event.status.state == TaskState.canceled and event.final is True
    assert text_of(event) == "Task was cancelled by client."
    assert event.metadata == {"time": 1.5}
    assert f"Agent processing task {TASK_ID} was cancelled by client request." in records(LOGGER, "INFO")
    assert all(getattr(executor, name) == {} for name in DICTS)


async def test_a_failing_report_passes_on_and_still_drops_the_state():
    executor = Probe()
    up = updater(queue=StatusQueue(RuntimeError("queue down")))

    async def processing():
        raise ValueError("boom")

    with pytest.raises(RuntimeError, match="queue down"):
        await executor._execute_agent_processing(processing(), up, TASK_ID, CONTEXT_ID)
    assert all(getattr(executor, name) == {} for name in DICTS)


async def test_a_later_request_on_the_same_task_starts_with_fresh_state(clock):
    executor, up = Probe(), updater()
    times = []

    async def processing():
        stamped = {}
        executor._apply_cumulative_time(TASK_ID, stamped)
        times.append(stamped["time"])
        clock.now += 3.0

    await executor._execute_agent_processing(processing(), up, TASK_ID)
    await executor._execute_agent_processing(processing(), up, TASK_ID)
    assert times == [0.0, 0.0]
