"""GoogleADKExecutor: the ADK agent's status items served for each A2A request, driven with a
scripted ADK agent."""

import asyncio
import inspect

import pytest
from a2a.server.events.event_queue import EventQueue
from a2a.types import TaskArtifactUpdateEvent, TaskState

from executor_harness import TASK_ID, drain, request_context, statuses, text_of
from scripted_agents import Gate, ScriptedGraphAgent, final_event, scripted_adk_agent_class
from vesk_agents.a2a.server.base_executor import BaseA2AExecutor
from vesk_agents.a2a.server.google_adk_executor import GoogleADKExecutor

LOGGER = "vesk_agents.a2a.server.google_adk_executor"
BASE_LOGGER = "vesk_agents.a2a.server.base_executor"


@pytest.fixture
def adk():
    """(ScriptedADKAgent class, DEFAULT_AUTH_URL) of the ADK agent module."""
    from vesk_agents.agent.google_adk_agent import DEFAULT_AUTH_URL

    return scripted_adk_agent_class(), DEFAULT_AUTH_URL


def shown(events):
    return [("artifact", e.artifact.name, e.artifact.parts[0].root.text, e.lastChunk)
            if isinstance(e, TaskArtifactUpdateEvent) else (e.status.state.value, text_of(e), e.final)
            for e in events]


async def run(executor, context=None):
    queue = EventQueue()
    await executor.execute(context or request_context("Weather in Jakarta?"), queue)
    return drain(queue)


def test_the_executor_is_a_concrete_base_executor():
    assert GoogleADKExecutor.__bases__ == (BaseA2AExecutor,)
    assert not inspect.isabstract(GoogleADKExecutor)
    assert [n for n in vars(GoogleADKExecutor) if not n.startswith("__") or n == "__init__"][:3] == [
        "__init__", "execute", "_process_stream"]


def test_an_agent_of_another_kind_is_refused(adk):
    cls, _ = adk
    with pytest.raises(TypeError) as error:
        GoogleADKExecutor(ScriptedGraphAgent.make())
    assert str(error.value) == "Expected agent to be GoogleADKAgent, got ScriptedGraphAgent"
    agent = cls.make(lambda q, kw: [])
    assert GoogleADKExecutor(agent).agent is agent


async def test_the_stream_gets_the_task_and_context_ids_and_no_request_metadata(adk):
    cls, _ = adk
    agent = cls.make(lambda q, kw: [{"status": "completed", "content": "Sunny."}])
    await run(GoogleADKExecutor(agent), request_context("q", metadata={"tool_configs": {"x": {}}},
                                                        task_id="T1", context_id="C1"))
    assert agent.calls == [{"query": "q", "configurable": {"thread_id": "T1", "context_id": "C1"}}]


async def test_the_agents_items_become_task_updates(adk):
    cls, _ = adk
    items = [
        {"status": "working", "content": "Processing with tools: get_weather"},
        {"status": "working", "content": "It is"},
        {"status": "completed", "content": "It is sunny in Jakarta."},
        {"status": "working", "content": "never read"},
    ]
    agent = cls.make(lambda q, kw: items)
    events = await run(GoogleADKExecutor(agent))
    assert shown(events)[2:] == [
        ("working", "Processing with tools: get_weather", False),
        ("working", "It is", False),
        ("artifact", "final_response", "It is sunny in Jakarta.", True),
        ("completed", "Task completed successfully.", True),
    ]
    assert agent.ended == ["closed"]


@pytest.mark.parametrize(
    ("item", "final"),
    [({"status": "failed", "content": "Error in A2A streaming: quota"}, ("failed", "Error in A2A streaming: quota")),
     ({"status": "canceled", "content": "The operation was canceled."}, ("canceled", "The operation was canceled."))],
    ids=["failed", "canceled"],
)
async def test_failed_and_canceled_items_end_the_task(item, final, adk):
    cls, _ = adk
    agent = cls.make(lambda q, kw: [item, {"status": "working", "content": "never read"}])
    events = await run(GoogleADKExecutor(agent))
    assert [s for s in shown(events) if s[2] is True] == [(*final, True)]
    assert len(agent.calls) == 1 and agent.ended == ["closed"]


@pytest.mark.parametrize(
    ("content", "text"),
    [({"message": "Sign in first.", "auth_url": "https://auth.example/x"}, "Sign in first. Visit https://auth.example/x"),
     ({"auth_url": "https://auth.example/x"}, "Authorization is required. Visit https://auth.example/x"),
     ({"message": "Sign in first."}, "Sign in first. Visit {default}"),
     ("a text", "Authorization is required. Visit {default}"),
     (["a", "list"], "Authorization is required. Visit {default}"),
     (None, "Authorization is required. Visit {default}")],
    ids=["message and url", "no message", "no url", "text content", "list content", "no content"],
)
async def test_an_authorisation_request_ends_the_task_as_auth_required(content, text, adk):
    cls, default_url = adk
    item = {"status": "auth_required"}
    if content is not None:
        item["content"] = content
    agent = cls.make(lambda q, kw: [item, {"status": "completed", "content": "never read"}])
    events = await run(GoogleADKExecutor(agent))
    [last] = statuses(events)[-1:]
    assert (last.status.state, last.final) == (TaskState.auth_required, True)
    assert text_of(last) == text.format(default=default_url)
    assert last.metadata == {"time": 0.0}
    assert len(statuses(events)) == 3


@pytest.mark.parametrize("status", ["Auth_Required", "auth-required"])
async def test_a_near_miss_status_is_no_authorisation_request(status, adk, records):
    cls, _ = adk
    agent = cls.make(lambda q, kw: [{"status": status, "content": "x"}])
    events = await run(GoogleADKExecutor(agent))
    assert [e.status.state for e in events] == [TaskState.submitted, TaskState.working]
    assert records(BASE_LOGGER, "WARNING") == ["Unknown event type: None"]


async def test_typed_events_go_to_the_dispatcher_unchanged(adk):
    cls, _ = adk
    agent = cls.make(lambda q, kw: [final_event("typed answer", metadata={"kind": "final_response"})])
    events = await run(GoogleADKExecutor(agent), request_context("q", metadata={"user": "u1"}))
    artifact = [e for e in events if isinstance(e, TaskArtifactUpdateEvent)][0]
    assert artifact.artifact.parts[0].root.text == "typed answer"
    assert artifact.metadata["user"] == "u1" and artifact.metadata["kind"] == "final_response"


async def test_a_failing_stream_is_reported_twice_as_failed(adk, caplog):
    caplog.set_level("DEBUG")
    cls, _ = adk
    agent = cls.make(lambda q, kw: [{"status": "working", "content": "x"}, RuntimeError("runner broke")])
    events = await run(GoogleADKExecutor(agent))
    assert [s for s in shown(events) if s[2] is True] == [
        ("failed", "Error during streaming: runner broke", True), ("failed", "Error during execution: runner broke", True)]
    [record] = [r for r in caplog.records if r.name == LOGGER and r.levelname == "ERROR"]
    assert record.getMessage() == f"Error during ADK agent streaming for task {TASK_ID}: runner broke"


async def test_a_request_without_text_never_calls_the_agent(adk):
    cls, _ = adk
    agent = cls.make(lambda q, kw: [])
    await run(GoogleADKExecutor(agent), request_context(parts=[]))
    assert agent.calls == []


async def start(executor, gate):
    """Runs a request until the agent's stream waits at `gate`: (the execute task, its queue)."""
    queue = EventQueue()
    running = asyncio.create_task(executor.execute(request_context("q"), queue))
    await gate.reached.wait()
    return running, queue


async def test_a_cancellation_of_a_stream_that_raises_it(adk, records):
    cls, _ = adk
    gate = Gate()  # never opened: the stream waits there until it is cancelled
    agent = cls.make(lambda q, kw: [{"status": "working", "content": "x"}, gate])
    executor = GoogleADKExecutor(agent)
    running, queue = await start(executor, gate)
    executor._active_tasks[TASK_ID].cancel()
    await running
    assert [s for s in shown(drain(queue)) if s[2] is True] == [("canceled", "Task was cancelled by client.", True)]
    assert f"ADK Stream processing for task {TASK_ID} was cancelled." in records(LOGGER, "INFO")


async def test_a_cancellation_the_agent_reports_as_its_canceled_item(adk):
    cls, _ = adk
    gate = Gate()  # never opened

    class Reporting(cls):
        def arun_a2a_stream(self, query, configurable=None, **kwargs):
            self.calls.append({"query": query})

            async def stream():
                yield {"status": "working", "content": "x"}
                try:
                    await gate.pass_through()
                except asyncio.CancelledError:
                    yield {"status": "canceled", "content": "The operation was canceled."}
                    raise

            return stream()

    agent = Reporting.make(None)
    executor = GoogleADKExecutor(agent)
    running, queue = await start(executor, gate)
    cancel_queue = EventQueue()
    await executor.cancel(request_context(message=False, current_state=TaskState.working), cancel_queue)
    await running
    assert [s for s in shown(drain(queue)) if s[2] is True] == [("canceled", "The operation was canceled.", True)]
    assert [text_of(e) for e in drain(cancel_queue)] == ["Task cancelled successfully by client request."]
    assert executor._active_tasks == {} and executor._task_start_times == {}
