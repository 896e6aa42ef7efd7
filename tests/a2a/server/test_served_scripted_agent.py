"""A graph agent with a scripted event stream served over HTTP on 127.0.0.1 by uvicorn, called by
the A2A SDK's own client and by A2AConnector."""

import asyncio

import pytest
from a2a.types import FilePart, Task, TaskState

from bounds import scaled
import a2a_calls
from a2a_calls import texts
from scripted_agents import (
    HANG,
    ScriptedGraphAgent,
    chunk_event,
    error_event,
    final_event,
    payload,
    status_event,
    tool_call_event,
    tool_result_event,
)
from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor
from vesk_agents.utils.a2a_connector import A2AConnector

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 16


def weather_script(query, kwargs):
    return [
        status_event("Performing agent tasks"),
        tool_call_event("get_weather", {"city": "Jakarta"}),
        0.01,
        tool_result_event("get_weather", "31C, sunny", artifacts=[payload(PNG, "chart.png", "image/png")],
                          step_usage={"input_tokens": 12, "output_tokens": 3, "total_tokens": 15}),
        chunk_event("Jakarta is "),
        final_event("31C and sunny.", total_usage={"input_tokens": 20, "output_tokens": 8, "total_tokens": 28}),
    ]


@pytest.fixture
def agent():
    return ScriptedGraphAgent.make(weather_script)


@pytest.fixture
def server(served, agent):
    return served(LangGraphA2AExecutor(agent))


async def test_the_sdk_client_streams_the_whole_run(server, agent):
    reply = await a2a_calls.stream(server.card, "Weather in Jakarta?", metadata={"user_id": "u1"})
    assert reply.errors == [] and reply.transport_error is None
    states = [s.status.state for s in reply.statuses]
    assert states == [TaskState.submitted, TaskState.working, TaskState.working, TaskState.working,
                      TaskState.working, TaskState.completed]
    assert [texts(s) for s in reply.statuses[2:]] == ["Performing agent tasks", "Processing with tools: get_weather",
                                                      "Completed get_weather", "Task completed successfully."]
    assert len(reply.finals) == 1 and reply.results[-1] is reply.finals[0]
    tool_call, tool_result = reply.statuses[3], reply.statuses[4]
    assert tool_call.metadata["tool_info"]["tool_calls"][0]["name"] == "get_weather"
    assert tool_call.metadata["user_id"] == "u1" and "time" in tool_call.metadata
    assert tool_result.metadata["step_usage"] == {"input_tokens": 12, "output_tokens": 3, "total_tokens": 15}
    chart, first, last = reply.artifacts
    assert isinstance(chart.artifact.parts[0].root, FilePart)
    assert chart.artifact.parts[0].root.file.mimeType == "image/png"
    assert (first.artifact.name, first.append, first.lastChunk) == ("streaming_response", False, False)
    assert (last.artifact.artifactId, last.append, last.lastChunk) == (first.artifact.artifactId, True, True)
    assert reply.finals[0].metadata["total_usage"]["total_tokens"] == 28
    # The A2A task id is the graph thread id of the run.
    assert agent.calls[0]["configurable"] == {"thread_id": reply.task_id}

    task = await a2a_calls.get_task(server.card, reply.task_id)
    assert isinstance(task, Task) and task.status.state == TaskState.completed
    assert [a.name for a in task.artifacts] == ["chart.png", "streaming_response"]
    assert "".join(p.root.text for p in task.artifacts[1].parts) == "Jakarta is 31C and sunny."


async def test_a_non_streaming_send_returns_the_completed_task(server):
    task = await a2a_calls.send(server.card, "Weather in Jakarta?")
    assert isinstance(task, Task) and task.status.state == TaskState.completed
    assert "".join(p.root.text for p in task.artifacts[-1].parts) == "Jakarta is 31C and sunny."


async def test_the_connector_streams_and_merges_the_run(server):
    results = [r async for r in A2AConnector.astream_to_agent(server.card, "Weather in Jakarta?")]
    assert [r["task_state"] for r in results][-1] == "completed"
    assert results[-1]["final"] is True and results[-1]["content"] == "31C and sunny."
    assert any(r["content"] == "Completed get_weather" for r in results)
    merged = await A2AConnector.asend_to_agent(server.card, "Weather in Jakarta?")
    assert merged["status"] == "success" and merged["task_state"] == "completed"
    assert {a["name"] for a in merged["artifacts"]} >= {"chart.png"}
    blocking = await asyncio.to_thread(A2AConnector.send_to_agent, server.card, "Weather in Jakarta?")
    assert blocking["task_state"] == "completed"


async def test_two_concurrent_tasks_keep_their_own_updates(served):
    def script(query, kwargs):
        return [status_event(f"{query}: start"), 0.05, chunk_event(f"{query} "), 0.05, final_event(f"{query} done")]

    server = served(LangGraphA2AExecutor(ScriptedGraphAgent.make(script)))
    one, two = await asyncio.gather(a2a_calls.stream(server.card, "one"), a2a_calls.stream(server.card, "two"))
    assert one.task_id != two.task_id
    for query, reply in (("one", one), ("two", two)):
        assert {r.taskId for r in reply.results} == {reply.task_id}
        assert [a.artifact.parts[0].root.text for a in reply.artifacts] == [f"{query} ", f"{query} done"]
        assert len({a.artifact.artifactId for a in reply.artifacts}) == 1
        assert [s.status.state for s in reply.finals] == [TaskState.completed]


async def test_a_running_task_is_cancelled(served):
    agent = ScriptedGraphAgent.make(lambda q, kw: [status_event("Working on it"), HANG, final_event("never")])
    server = served(LangGraphA2AExecutor(agent))
    cancelled = {}

    async def cancel_when_working(reply):
        if len(reply.statuses) == 3 and not cancelled:
            cancelled["task"] = await a2a_calls.cancel(server.card, reply.task_id)

    reply = await asyncio.wait_for(a2a_calls.stream(server.card, "long job", on_result=cancel_when_working), scaled(20))
    assert isinstance(cancelled["task"], Task) and cancelled["task"].status.state == TaskState.canceled
    assert [(s.status.state, texts(s)) for s in reply.finals] == [(TaskState.canceled, "Task was cancelled by client.")]
    # The SDK's cancel handler cancels the request's producer task once the executor has reported,
    # which cuts the SSE response after its final event: the stream may end with a transport error.
    assert reply.results[-1] is reply.finals[0]
    assert agent.ended == ["cancelled"]
    task = await a2a_calls.get_task(server.card, reply.task_id)
    assert task.status.state == TaskState.canceled


async def test_a_failing_tool_fails_the_task(served):
    agent = ScriptedGraphAgent.make(lambda q, kw: [
        tool_call_event("divide", {"a": 1, "b": 0}),
        error_event("Tool 'divide' failed: division by zero", is_final=False),
        final_event("never sent"),
    ])
    server = served(LangGraphA2AExecutor(agent))
    reply = await a2a_calls.stream(server.card, "1 / 0")
    assert [(s.status.state, texts(s)) for s in reply.finals] == [
        (TaskState.failed, "Tool 'divide' failed: division by zero")]
    result = await A2AConnector.asend_to_agent(server.card, "1 / 0")
    assert result["task_state"] == "failed"


async def test_an_artifact_sent_once_per_task_and_again_in_a_new_task(served):
    artifact = payload("a,b\n1,2", "table.csv", "text/csv")
    agent = ScriptedGraphAgent.make(lambda q, kw: [
        tool_result_event("table", "ok", artifacts=[artifact]),
        tool_result_event("table", "ok", artifacts=[artifact]),
        final_event("done", artifacts=[artifact]),
    ])
    server = served(LangGraphA2AExecutor(agent))
    first = await a2a_calls.stream(server.card, "table")
    second = await a2a_calls.stream(server.card, "table")
    for reply in (first, second):
        tables = [a for a in reply.artifacts if a.artifact.name == "table.csv"]
        assert len(tables) == 1 and tables[0].artifact.parts[0].root.text == "a,b\n1,2"


async def test_the_agent_served_through_to_a2a(served):
    # to_a2a picks the executor by the agent's exact class name.
    named = type("LangGraphAgent", (ScriptedGraphAgent,), {})
    agent = named.make(weather_script)
    server = served(agent)
    reply = await a2a_calls.stream(server.card, "Weather?")
    assert [s.status.state for s in reply.finals] == [TaskState.completed]
    assert agent.calls[0]["configurable"] == {"thread_id": reply.task_id}
