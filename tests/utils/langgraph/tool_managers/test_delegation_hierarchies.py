"""Delegation between real ReAct agents on scripted chat models.

A parent `LangGraphReactAgent` given `agents=[...]` calls its sub-agents through
"delegate_to_<name>" tools; the sub-agents' tool events reach the parent's typed stream
with step ids linked to the parent's delegation call, and their answers come back into
the parent's state. Each hierarchy's event sequence is checked whole: type, content,
agent, step id and previous step ids of every event.
"""

import asyncio

import pytest
from langchain_core.tools import tool
from langgraph.checkpoint.memory import InMemorySaver
from scripted_models import ScriptedChatModel, final_answer, tool_call_message
from vesk_core.schema import Chunk

from vesk_agents.types import A2AStreamEventType as T
from vesk_agents.utils.artifact_helpers import create_artifact_command

react = pytest.importorskip("vesk_agents.agent.langgraph_react_agent")
Agent = react.LangGraphReactAgent


@tool
def add(a: int, b: int) -> int:
    """Add two numbers."""
    return a + b


@tool
def make_chart(kind: str) -> str:
    """Draw a chart."""
    return create_artifact_command("chart made", b"PNGDATA", "chart.png", "A chart", "image/png")


def model(*responses):
    return ScriptedChatModel(responses=list(responses))


def row(event):
    metadata = event.get("metadata") or {}
    return (event["event_type"].value, event.get("content"), metadata.get("agent_name"), metadata.get("step_id"),
            metadata.get("previous_step_ids"))


async def stream(agent, query="go", thread_id="T"):
    return [e async for e in agent.arun_a2a_stream(query, configurable={"thread_id": thread_id})]


def two_level(sub_kwargs=None, parent_kwargs=None):
    sub = Agent(name="TableAgent", instruction="Make tables.",
                model=model(tool_call_message(("add", {"a": 1, "b": 2}, "t1")), final_answer("Here is the table")),
                tools=[add], **(sub_kwargs or {}))
    parent_model = model(tool_call_message(("delegate_to_TableAgent", {"query": "a table"}, "c1")),
                         final_answer("All done"))
    parent = Agent(name="Coordinator", instruction="Coordinate.", model=parent_model, agents=[sub],
                   **(parent_kwargs or {}))
    return parent, parent_model, sub


async def test_two_level_delegation_events_and_links():
    parent, parent_model, _ = two_level()
    assert [t.name for t in parent.resolved_tools] == ["delegate_to_TableAgent"]
    events = await stream(parent)
    assert [row(e) for e in events] == [
        ("status_update", "Performing agent tasks", "Coordinator", "status_update_001", []),
        ("tool_call", "Processing with sub-agents: delegate_to_TableAgent", "Coordinator", "tabl_start_002",
         ["status_update_001"]),
        # The sub-agent's call, linked to the parent's delegation call.
        ("tool_call", "Processing with tools: add", "TableAgent", "add_start_004", ["tabl_start_002"]),
        # Its result, linked to the sub-agent's call.
        ("tool_result", "Processing with tools: add", "TableAgent", "add_done_005", ["add_start_004"]),
        # The delegation's result and the final response link to the sub-agent's steps.
        ("tool_result", "Processing with sub-agents: delegate_to_TableAgent", "Coordinator", "tabl_done_008",
         ["add_done_005"]),
        ("status_update", "Agent thinking and activity finished", "Coordinator", "status_update_010", []),
        ("final_response", "All done", "Coordinator", "final_009", ["tabl_done_008", "add_done_005"]),
    ]
    forwarded_call, forwarded_result = events[2], events[3]
    assert forwarded_call["is_final"] is False and forwarded_call["tool_info"]["tool_calls"][0]["name"] == "add"
    assert forwarded_result["tool_info"]["output"] == "3"
    # The parent's model read the sub-agent's answer; the usage of both agents adds up.
    tool_message = parent_model.calls[1][-1]
    assert tool_message.tool_call_id == "c1" and tool_message.content == "[TableAgent] Here is the table"
    assert events[-1]["total_usage"] == {"input_tokens": 40, "output_tokens": 20, "total_tokens": 60}


async def test_three_level_delegation():
    worker = Agent(name="WorkerAgent", instruction="w", tools=[add],
                   model=model(tool_call_message(("add", {"a": 1, "b": 2}, "w1")), final_answer("3")))
    manager_model = model(tool_call_message(("delegate_to_WorkerAgent", {"query": "add"}, "m1")),
                          final_answer("worker says 3"))
    manager = Agent(name="ManagerAgent", instruction="m", model=manager_model, agents=[worker])
    top_model = model(tool_call_message(("delegate_to_ManagerAgent", {"query": "do"}, "c1")), final_answer("all 3"))
    top = Agent(name="Coordinator", instruction="c", model=top_model, agents=[manager])
    events = await stream(top)
    assert [row(e) for e in events] == [
        ("status_update", "Performing agent tasks", "Coordinator", "status_update_001", []),
        ("tool_call", "Processing with sub-agents: delegate_to_ManagerAgent", "Coordinator", "mana_start_002",
         ["status_update_001"]),
        ("tool_call", "Processing with tools: delegate_to_WorkerAgent", "ManagerAgent", "work_start_004",
         ["mana_start_002"]),
        # Forwarded twice on its way up, the worker's call is linked to the delegation of the
        # agent that forwarded it last: the coordinator's.
        ("tool_call", "Processing with tools: add", "WorkerAgent", "add_start_006", ["mana_start_002"]),
        ("tool_result", "Processing with tools: add", "WorkerAgent", "add_done_007", ["add_start_006"]),
        ("tool_result", "Processing with tools: delegate_to_WorkerAgent", "ManagerAgent", "work_done_010",
         ["work_start_004"]),
        ("tool_result", "Processing with sub-agents: delegate_to_ManagerAgent", "Coordinator", "mana_done_013",
         ["work_done_010", "add_done_007"]),
        ("status_update", "Agent thinking and activity finished", "Coordinator", "status_update_015", []),
        ("final_response", "all 3", "Coordinator", "final_014", ["mana_done_013", "work_done_010", "add_done_007"]),
    ]
    assert manager_model.calls[1][-1].content == "[WorkerAgent] 3"
    assert top_model.calls[1][-1].content == "[ManagerAgent] worker says 3"
    assert events[-1]["total_usage"] == {"input_tokens": 60, "output_tokens": 30, "total_tokens": 90}


async def test_two_sub_agents_in_parallel():
    chart = Agent(name="ChartAgent", instruction="a", tools=[make_chart],
                  model=model(tool_call_message(("make_chart", {"kind": "bar"}, "a1")), final_answer("chart ready")))
    math = Agent(name="MathAgent", instruction="b", tools=[add],
                 model=model(tool_call_message(("add", {"a": 2, "b": 2}, "b1")), final_answer("4")))
    parent_model = model(
        tool_call_message(("delegate_to_ChartAgent", {"query": "chart"}, "c1"),
                          ("delegate_to_MathAgent", {"query": "sum"}, "c2")),
        final_answer("both done"),
    )
    parent = Agent(name="Coordinator", instruction="c", model=parent_model, agents=[chart, math])
    events = await stream(parent)
    rows = [row(e) for e in events]
    assert rows[:2] == [
        ("status_update", "Performing agent tasks", "Coordinator", "status_update_001", []),
        ("tool_call", "Processing with sub-agents: delegate_to_ChartAgent, delegate_to_MathAgent", "Coordinator",
         "charma_parent_002", ["status_update_001"]),
    ]
    *middle, finished, final = rows[2:]
    assert finished[:3] == ("status_update", "Agent thinking and activity finished", "Coordinator")
    assert final[:3] == ("final_response", "both done", "Coordinator")
    # The two sub-agents run side by side, so their events interleave (and take their step
    # numbers) in whatever order their tools finish; each one's chain of links is fixed.
    ids = [r[3] for r in rows]
    assert len(set(ids)) == len(ids)
    assert len(middle) == 6
    for agent, tool_name, delegation in (("ChartAgent", "make_chart", "char"), ("MathAgent", "add", "math")):
        [call] = [r for r in middle if r[:3] == ("tool_call", f"Processing with tools: {tool_name}", agent)]
        [result] = [r for r in middle if r[:3] == ("tool_result", f"Processing with tools: {tool_name}", agent)]
        [done] = [r for r in middle if r[:3] == (
            "tool_result", f"Processing with sub-agents: delegate_to_{agent}", "Coordinator")]
        assert call[3].startswith(f"{tool_name[:4]}_start_") and call[4] == ["charma_parent_002"]
        assert result[3].startswith(f"{tool_name[:4]}_done_") and result[4] == [call[3]]
        assert done[3].startswith(f"{delegation}_done_") and done[4] == [result[3]]
        assert middle.index(call) < middle.index(result) < middle.index(done)
        assert {done[3], result[3]} <= set(final[4])
    assert len(final[4]) == 4
    answers = {m.tool_call_id: m.content for m in parent_model.calls[1] if getattr(m, "tool_call_id", None)}
    assert answers == {"c1": "[ChartAgent] chart ready", "c2": "[MathAgent] 4"}


async def test_sub_agent_that_fails():
    broken = Agent(name="BrokenAgent", instruction="a", model=model(RuntimeError("model down")))
    parent_model = model(tool_call_message(("delegate_to_BrokenAgent", {"query": "x"}, "c1")),
                         final_answer("it failed"))
    parent = Agent(name="Coordinator", instruction="c", model=parent_model, agents=[broken])
    events = await stream(parent)
    assert [row(e) for e in events] == [
        ("status_update", "Performing agent tasks", "Coordinator", "status_update_001", []),
        ("tool_call", "Processing with sub-agents: delegate_to_BrokenAgent", "Coordinator", "brok_start_002",
         ["status_update_001"]),
        ("error", "Error in BrokenAgent: Error: model down", None, None, None),
        ("tool_result", "Processing with sub-agents: delegate_to_BrokenAgent", "Coordinator", "brok_done_004",
         ["brok_start_002"]),
        ("status_update", "Agent thinking and activity finished", "Coordinator", "status_update_006", []),
        ("final_response", "it failed", "Coordinator", "final_005", ["brok_done_004"]),
    ]
    assert parent_model.calls[1][-1].content == "Error calling agent BrokenAgent: Error: model down"


async def test_sub_agent_artifact_reaches_the_parents_stream():
    chart = Agent(name="ChartAgent", instruction="a", tools=[make_chart],
                  model=model(tool_call_message(("make_chart", {"kind": "bar"}, "a1")), final_answer("chart ready")))
    parent = Agent(name="Coordinator", instruction="c", agents=[chart],
                   model=model(tool_call_message(("delegate_to_ChartAgent", {"query": "chart"}, "c1")),
                               final_answer("here")))
    events = await stream(parent)
    [forwarded] = [
        e for e in events if e["event_type"] is T.TOOL_RESULT and e["metadata"]["agent_name"] == "ChartAgent"
    ]
    [artifact] = forwarded["artifacts"]
    assert (artifact["name"], artifact["mime_type"], artifact["data"]) == ("chart.png", "image/png", "UE5HREFUQQ==")


class FinalChunkAgent:
    """A sub-agent whose final chunk carries artifacts, references, metadata and usage."""

    name = "ReportAgent"
    description = "writes reports"
    thread_id_key = "thread_id"

    async def arun_a2a_stream(self, query, **kwargs):
        yield {
            "event_type": T.FINAL_RESPONSE, "content": "report written", "is_final": True,
            "metadata": {"agent_name": "ReportAgent", "step_id": "final_r", "previous_step_ids": ["r1"],
                         "kind": "final_response"},
            "artifacts": [{"artifact_type": "file", "data": "cmVwb3J0", "name": "report.txt", "description": "",
                           "mime_type": "text/plain", "metadata": None}],
            "references": [Chunk(content="source one", metadata={"url": "https://example.invalid/1"})],
            "total_usage": {"input_tokens": 100, "output_tokens": 50, "total_tokens": 150},
        }


async def test_answer_returns_with_its_artifacts_and_usage():
    parent_model = model(tool_call_message(("delegate_to_ReportAgent", {"query": "report"}, "c1")),
                         final_answer("done"))
    parent = Agent(name="Coordinator", instruction="c", model=parent_model, agents=[FinalChunkAgent()])
    result = await parent.arun("write a report")
    state = result["full_final_state"]
    assert result["output"] == "done"
    assert [a["name"] for a in state["artifacts"]] == ["report.txt"]
    assert state["total_usage"]["total_tokens"] == 30 + 150
    tool_message = parent_model.calls[1][-1]
    assert tool_message.content == "[ReportAgent] report written"
    assert tool_message.response_metadata["previous_step_ids"] == ["r1"]


async def test_parent_answering_with_arun_still_runs_the_sub_agent_stream():
    parent, parent_model, sub = two_level()
    result = await parent.arun("make a table")
    assert result["output"] == "All done"
    assert parent_model.calls[1][-1].content == "[TableAgent] Here is the table"
    assert len(sub.model.calls) == 2


async def test_sub_agent_runs_under_the_parents_thread():
    saver = InMemorySaver()
    parent, _, _ = two_level(sub_kwargs={"checkpointer": saver})
    await stream(parent, thread_id="parent-thread-7")
    assert list(saver.storage) == ["parent-thread-7"]


async def test_parent_with_another_thread_key_gives_the_sub_agent_its_own_thread():
    saver = InMemorySaver()
    parent, _, _ = two_level(sub_kwargs={"checkpointer": saver}, parent_kwargs={"thread_id_key": "session_id"})
    events = [e async for e in parent.arun_a2a_stream("go", configurable={"session_id": "S"})]
    assert events[-1]["content"] == "All done"
    [thread] = list(saver.storage)
    assert thread.startswith("delegation_to_TableAgent_") and len(thread) == len("delegation_to_TableAgent_") + 8


async def test_concurrent_parent_runs_stay_apart():
    runs = [two_level() for _ in range(3)]
    results = await asyncio.gather(*(stream(parent, thread_id=f"T{i}") for i, (parent, _, _) in enumerate(runs)))
    for events in results:
        sub_calls = [row(e) for e in events if e["metadata"].get("agent_name") == "TableAgent"]
        parent_call = next(row(e) for e in events if e["event_type"] is T.TOOL_CALL)
        assert sub_calls[0][4] == [parent_call[3]]
        assert events[-1]["content"] == "All done"
