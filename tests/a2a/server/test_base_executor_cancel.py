"""BaseA2AExecutor.cancel: a client's cancel request stops the task's running processing within a
bounded wait and is reported canceled (as a final status: canceled is terminal in A2A)."""

import asyncio

import pytest
from a2a.server.events.event_queue import EventQueue
from a2a.types import TaskState

from executor_harness import CONTEXT_ID, TASK_ID, Clock, Probe, drain, request_context, text_of, updater
from vesk_agents.a2a.server import base_executor as be

LOGGER = "vesk_agents.a2a.server.base_executor"
DICTS = ["_active_tasks", "_processed_artifacts", "_streaming_artifacts", "_streaming_artifact_ids", "_task_start_times"]


class RecordedWaits:
    """`asyncio` for the executor module, with the cancel wait's time-out recorded. `expire_after`
    shortens it, for a processing that does not end until the test lets it; a processing that ends
    is waited for under the executor's own time-out, not a short one a busy machine could outlast."""

    def __init__(self):
        self.timeouts = []
        self.expire_after = None

    def __getattr__(self, name):
        return getattr(asyncio, name)

    def wait_for(self, awaitable, timeout):
        self.timeouts.append(timeout)
        return asyncio.wait_for(awaitable, timeout if self.expire_after is None else self.expire_after)


@pytest.fixture
def waits(monkeypatch):
    fake = RecordedWaits()
    monkeypatch.setattr(be, "asyncio", fake)
    return fake


@pytest.fixture
def clock(monkeypatch):
    fake = Clock()
    monkeypatch.setattr(be, "time", fake)
    return fake


def cancel_context(current_state=TaskState.working):
    return request_context(message=False, current_state=current_state)


async def start(executor, processing):
    """Runs the processing as a request's agent task; returns (the execute side's task, its queue)."""
    queue = EventQueue()
    running = asyncio.create_task(
        executor._execute_agent_processing(processing, updater(queue=queue), TASK_ID, CONTEXT_ID))
    while TASK_ID not in executor._active_tasks:
        await asyncio.sleep(0)
    await asyncio.sleep(0)
    return running, queue


async def test_a_cancel_for_an_unknown_task_reports_it_was_not_running(records):
    queue = EventQueue()
    await Probe().cancel(cancel_context(), queue)
    [event] = drain(queue)
    assert (event.status.state, event.final) == (TaskState.canceled, True)
    assert text_of(event) == "Task cancellation processed; task was not actively running or already handled."
    assert (event.taskId, event.contextId) == (TASK_ID, CONTEXT_ID)
    assert event.status.message.taskId is None
    assert records(LOGGER, "INFO") == [] and records(LOGGER, "WARNING") == []


async def test_a_running_task_is_cancelled_and_both_sides_report_it(records, waits):
    executor = Probe()

    async def processing():
        await asyncio.sleep(3600)

    running, execute_queue = await start(executor, processing())
    cancel_queue = EventQueue()
    await executor.cancel(cancel_context(), cancel_queue)
    await running
    [reported] = drain(cancel_queue)
    [execute_side] = drain(execute_queue)
    assert (reported.status.state, reported.final) == (TaskState.canceled, True)
    assert text_of(reported) == "Task cancelled successfully by client request."
    assert (execute_side.status.state, text_of(execute_side)) == (TaskState.canceled, "Task was cancelled by client.")
    assert waits.timeouts == [5.0]
    info = records(LOGGER, "INFO")
    assert f"Attempting to cancel task {TASK_ID} due to client request." in info
    assert (f"Task {TASK_ID} was externally cancelled and finished its cancellation logic or timed out.") in info
    assert all(getattr(executor, name) == {} for name in DICTS)


async def test_a_task_that_finishes_its_clean_up_in_time_is_reported_cancelled(records, waits):
    executor = Probe()

    async def processing():
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            return "cleaned up"

    running, _ = await start(executor, processing())
    queue = EventQueue()
    await executor.cancel(cancel_context(), queue)
    await running
    assert text_of(drain(queue)[0]) == "Task cancelled successfully by client request."
    assert f"Task {TASK_ID} completed its execution or cleanup after cancellation request." in records(LOGGER, "INFO")


async def test_a_task_that_ignores_the_cancellation_is_reported_after_the_wait(records, waits):
    waits.expire_after = 0.1  # the processing goes on until released, however long the wait
    executor = Probe()
    release = asyncio.Event()

    async def processing():
        while not release.is_set():
            try:
                await release.wait()
            except asyncio.CancelledError:
                continue

    running, _ = await start(executor, processing())
    queue = EventQueue()
    await executor.cancel(cancel_context(), queue)
    assert text_of(drain(queue)[0]) == "Task cancelled successfully by client request."
    assert records(LOGGER, "WARNING") == [
        f"Timeout waiting for task {TASK_ID} to complete after cancellation request. It might still be running "
        "cleanup in the background or may not have handled cancellation properly."]
    assert not running.done()  # the processing goes on after the wait
    release.set()
    await running


async def test_a_wait_that_fails_otherwise_is_reported_with_the_error(caplog, waits):
    caplog.set_level("DEBUG")
    executor = Probe()

    async def processing():
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            raise ValueError("cleanup broke") from None

    running, _ = await start(executor, processing())
    queue = EventQueue()
    await executor.cancel(cancel_context(), queue)
    await running
    [event] = drain(queue)
    assert text_of(event) == "Task cancelled, but an error occurred during its cleanup: cleanup broke"
    [line] = [r for r in caplog.records if r.name == LOGGER and r.levelname == "ERROR"
              and r.getMessage().startswith("Error encountered while waiting")]
    assert line.getMessage() == f"Error encountered while waiting for cancelled task {TASK_ID} to finish: cleanup broke"
    assert line.exc_info is not None
    assert all(getattr(executor, name) == {} for name in DICTS)


async def finished_task(cancelled=False):
    async def work():
        await asyncio.sleep(3600 if cancelled else 0)

    task = asyncio.create_task(work())
    if cancelled:
        await asyncio.sleep(0)
        task.cancel()
    await asyncio.gather(task, return_exceptions=True)
    return task


@pytest.mark.parametrize(
    ("current_state", "texts"),
    [(TaskState.working, ["Task was already done but marked as cancelled per request."]),
     (TaskState.completed, []), (TaskState.failed, []), (TaskState.canceled, []), (None, [])],
    ids=["still working", "completed", "failed", "canceled", "no current task"],
)
async def test_a_task_that_had_just_finished(current_state, texts, records):
    executor = Probe()
    executor._active_tasks[TASK_ID] = await finished_task()
    queue = EventQueue()
    await executor.cancel(cancel_context(current_state), queue)
    assert [text_of(e) for e in drain(queue)] == texts
    assert f"Task {TASK_ID} was already done (completed/failed) when cancel was processed." in records(LOGGER, "INFO")
    assert executor._active_tasks == {}


async def test_a_task_found_cancelled_already():
    executor = Probe()
    executor._active_tasks[TASK_ID] = await finished_task(cancelled=True)
    queue = EventQueue()
    await executor.cancel(cancel_context(), queue)
    assert [text_of(e) for e in drain(queue)] == ["Task was found to be already cancelled."]


async def test_the_cancel_report_carries_the_real_elapsed_time_and_leaves_no_start_time(clock, waits):
    executor = Probe()

    async def processing():
        executor._apply_cumulative_time(TASK_ID, {})
        await asyncio.sleep(3600)

    running, _ = await start(executor, processing())
    clock.now += 4.0
    queue = EventQueue()
    await executor.cancel(cancel_context(), queue)
    await running
    assert drain(queue)[0].metadata == {"time": 4.0}
    assert executor._task_start_times == {}
