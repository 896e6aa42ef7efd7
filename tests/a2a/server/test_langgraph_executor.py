"""LangGraphA2AExecutor: a graph agent's typed event stream served for each A2A request, driven
directly with a scripted graph agent."""

import asyncio
import inspect
from abc import ABC

import pytest
from a2a.server.events.event_queue import EventQueue
from a2a.types import TaskArtifactUpdateEvent, TaskState

from executor_harness import CONTEXT_ID, TASK_ID, drain, request_context, statuses, text_of, updater
from scripted_agents import (
    Gate,
    ScriptedGraphAgent,
    chunk_event,
    event,
    failure_item,
    final_event,
    payload,
    status_event,
    tool_call_event,
    tool_result_event,
)
from vesk_agents.a2a.server.base_executor import BaseA2AExecutor
from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor
from vesk_agents.types import A2AStreamEventType

LOGGER = "vesk_agents.a2a.server.langgraph_executor"


class Recording(LangGraphA2AExecutor):
    """Records the metadata every item was dispatched with, and can stop the stream at an item."""

    def __init__(self, agent, stop_at=None):
        super().__init__(agent)
        self.dispatched = []
        self.stop_at = stop_at

    async def _handle_stream_event(self, chunk, updater, task_id, context_id, event_queue, metadata=None):
        self.dispatched.append((chunk, None if metadata is None else dict(metadata), metadata))
        if self.stop_at is not None and len(self.dispatched) == self.stop_at:
            return True
        return await super()._handle_stream_event(chunk, updater, task_id, context_id, event_queue, metadata)


async def run(executor, context=None):
    queue = EventQueue()
    await executor.execute(context or request_context("What is 1 + 2?"), queue)
    return drain(queue)


def test_the_executor_is_a_concrete_base_executor():
    assert LangGraphA2AExecutor.__bases__ == (BaseA2AExecutor, ABC)
    assert not inspect.isabstract(LangGraphA2AExecutor)
    assert [n for n in vars(LangGraphA2AExecutor) if not n.startswith("__") or n == "__init__"][:4] == [
        "__init__", "execute", "_get_configurable_kwargs", "_process_stream"]


def test_an_agent_of_another_kind_is_refused():
    from vesk_agents.agent.google_adk_agent import GoogleADKAgent

    with pytest.raises(TypeError) as error:
        LangGraphA2AExecutor(object.__new__(GoogleADKAgent))
    assert str(error.value).startswith("Expected langgraph_agent_instance to be BaseLangGraphAgent, got ")
    assert str(error.value).endswith("GoogleADKAgent")
    agent = ScriptedGraphAgent.make()
    executor = LangGraphA2AExecutor(agent)
    assert executor.agent is agent and executor._active_tasks == {}


@pytest.mark.parametrize("key", ["thread_id", "session"])
def test_the_task_id_becomes_the_graph_thread_id(key):
    executor = LangGraphA2AExecutor(ScriptedGraphAgent.make(thread_id_key=key))
    assert executor._get_configurable_kwargs("T1") == {"configurable": {key: "T1"}}
    assert executor._get_configurable_kwargs("T1") is not executor._get_configurable_kwargs("T1")
    executor.agent = object()
    assert executor._get_configurable_kwargs("T1") == {}


async def test_a_whole_run_becomes_working_updates_artifacts_and_completed():
    script = [
        status_event("Performing agent tasks"),
        tool_call_event("add", {"a": 1, "b": 2}),
        tool_result_event("add", "3", artifacts=[payload("sum,3", "sum.csv", "text/csv")]),
        chunk_event("1 + 2 "),
        final_event("is 3."),
    ]
    agent = ScriptedGraphAgent.make(lambda q, kw: script)
    events = await run(LangGraphA2AExecutor(agent), request_context("What is 1 + 2?", metadata={"user": "u1"}))
    assert agent.calls == [{"query": "What is 1 + 2?", "configurable": {"thread_id": TASK_ID},
                            "metadata": {"user": "u1"}}]
    shown = [(e.status.state.value, text_of(e)) if not isinstance(e, TaskArtifactUpdateEvent)
             else ("artifact", e.artifact.name) for e in events]
    assert shown == [
        ("submitted", ""), ("working", ""), ("working", "Performing agent tasks"),
        ("working", "Processing with tools: add"), ("artifact", "sum.csv"), ("working", "Completed add"),
        ("artifact", "streaming_response"), ("artifact", "streaming_response"),
        ("completed", "Task completed successfully."),
    ]
    assert events[-1].final is True
    assert events[3].metadata["user"] == "u1" and events[3].metadata["tool_info"]["tool_calls"][0]["name"] == "add"
    assert agent.ended == ["closed"]  # released at once after the final response


async def test_without_request_metadata_the_stream_gets_query_and_configurable_only():
    agent = ScriptedGraphAgent.make(lambda q, kw: [
        event(A2AStreamEventType.STATUS_UPDATE, "a", metadata=None),
        status_event("b", metadata={"kind": "agent_step"}),
        final_event("c", metadata=None)])
    executor = Recording(agent)
    await run(executor)
    assert agent.calls == [{"query": "What is 1 + 2?", "configurable": {"thread_id": TASK_ID}}]
    assert [given for _, given, _ in executor.dispatched] == [None, {"kind": "agent_step"}, {"kind": "agent_step"}]


async def test_item_metadata_is_laid_over_the_request_metadata_in_stream_order():
    agent = ScriptedGraphAgent.make(lambda q, kw: [
        status_event("1", metadata={"b": 2}), status_event("2", metadata={"a": 3}), final_event("3", metadata={})])
    executor = Recording(agent)
    request = {"a": 1}
    await run(executor, request_context("q", metadata=request))
    assert [given for _, given, _ in executor.dispatched] == [{"a": 1, "b": 2}, {"a": 3, "b": 2}, {"a": 3, "b": 2}]
    assert len({id(obj) for _, _, obj in executor.dispatched}) == 1  # one running dictionary
    assert agent.calls[0]["metadata"] == {"a": 1}


async def test_item_metadata_that_is_not_a_mapping_is_logged_and_the_item_dispatched(records):
    agent = ScriptedGraphAgent.make(lambda q, kw: [status_event("x", metadata="plain text"), final_event("y")])
    executor = Recording(agent)
    events = await run(executor, request_context("q", metadata={"a": 1}))
    assert [given for _, given, _ in executor.dispatched][0] == {"a": 1}
    [warning] = records(LOGGER, "WARNING")
    assert warning.startswith("Invalid metadata payload from chunk: plain text, error: ")
    # The dispatcher cannot lay such metadata over the event's either: the stream fails there.
    first_final = [e for e in statuses(events) if e.final][0]
    assert first_final.status.state == TaskState.failed
    assert text_of(first_final).startswith("Error during streaming: ")


async def test_reading_stops_at_the_first_true_answer():
    agent = ScriptedGraphAgent.make(lambda q, kw: [status_event(str(i)) for i in range(5)])
    executor = Recording(agent, stop_at=2)
    assert await run(executor) != []
    assert len(executor.dispatched) == 2
    assert agent.ended == ["closed"]


async def test_a_stream_that_runs_out_sends_nothing_more():
    agent = ScriptedGraphAgent.make(lambda q, kw: [status_event("only")])
    events = await run(LangGraphA2AExecutor(agent))
    assert [e.status.state for e in events] == [TaskState.submitted, TaskState.working, TaskState.working]
    assert agent.ended == ["exhausted"]


async def test_the_stream_failure_item_fails_the_task_with_its_content():
    agent = ScriptedGraphAgent.make(lambda q, kw: [status_event("x"), failure_item("model unreachable")])
    events = await run(LangGraphA2AExecutor(agent))
    final = [e for e in statuses(events) if e.final]
    assert [(e.status.state, text_of(e)) for e in final] == [(TaskState.failed, "Error: model unreachable")]


@pytest.mark.parametrize(
    ("step", "error_text"),
    [(RuntimeError("graph broke"), "graph broke"), ("a plain text", "'str' object has no attribute 'get'")],
    ids=["stream raises", "item not a dictionary"],
)
async def test_a_failing_stream_is_reported_twice_as_failed(step, error_text, caplog):
    caplog.set_level("DEBUG")
    agent = ScriptedGraphAgent.make(lambda q, kw: [status_event("x"), step])
    events = await run(LangGraphA2AExecutor(agent))
    final = [(e.status.state, text_of(e)) for e in statuses(events) if e.final]
    assert final == [(TaskState.failed, f"Error during streaming: {error_text}"),
                     (TaskState.failed, f"Error during execution: {error_text}")]
    [record] = [r for r in caplog.records if r.name == LOGGER and r.levelname == "ERROR"]
    assert record.getMessage() == f"Error during LangChain agent streaming for task {TASK_ID}: {error_text}"
    assert record.exc_info is not None


async def test_a_request_without_text_never_calls_the_agent():
    agent = ScriptedGraphAgent.make()
    events = await run(LangGraphA2AExecutor(agent), request_context(""))
    assert agent.calls == []
    assert [(e.status.state, text_of(e)) for e in events] == [(TaskState.failed, "Extracted query is empty.")]


async def test_a_cancellation_while_waiting_for_the_next_item(records):
    gate = Gate()  # never opened: the stream waits for its next item until it is cancelled
    agent = ScriptedGraphAgent.make(lambda q, kw: [status_event("working"), gate])
    executor = LangGraphA2AExecutor(agent)
    queue = EventQueue()
    running = asyncio.create_task(executor.execute(request_context("q"), queue))
    await gate.reached.wait()
    executor._active_tasks[TASK_ID].cancel()
    await running
    final = [(e.status.state, text_of(e)) for e in statuses(drain(queue)) if e.final]
    assert final == [(TaskState.canceled, "Task was cancelled by client.")]
    assert f"LangChain stream processing for task {TASK_ID} was cancelled." in records(LOGGER, "INFO")
    assert agent.ended == ["cancelled"]


async def test_two_tasks_run_side_by_side_on_one_executor():
    def script(query, kwargs):
        return [status_event(f"{query} started"), 0.05, chunk_event(f"{query} "), final_event(f"{query} done")]

    executor = LangGraphA2AExecutor(ScriptedGraphAgent.make(script))
    queues = [EventQueue(), EventQueue()]
    await asyncio.gather(*(executor.execute(request_context(q, task_id=q, context_id=f"c-{q}"), queue)
                           for q, queue in zip(["one", "two"], queues)))
    for query, queue in zip(["one", "two"], queues):
        events = drain(queue)
        assert {e.taskId for e in events} == {query}
        artifacts = [e for e in events if isinstance(e, TaskArtifactUpdateEvent)]
        assert [a.artifact.parts[0].root.text for a in artifacts] == [f"{query} ", f"{query} done"]
        assert events[-1].status.state == TaskState.completed
    assert all(getattr(executor, name) == {} for name in ("_active_tasks", "_task_start_times",
                                                          "_streaming_artifact_ids"))
