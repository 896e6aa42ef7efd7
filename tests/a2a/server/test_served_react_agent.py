"""End to end over HTTP on 127.0.0.1: a LangGraphReactAgent with a scripted model and real tools,
served through `to_a2a` by uvicorn, called by the A2A SDK's own client and by A2AConnector."""

import asyncio

import pytest

from a2a.types import FilePart, Task, TaskState  # noqa: E402
from langchain_core.messages import HumanMessage, ToolMessage  # noqa: E402
from langchain_core.tools import StructuredTool  # noqa: E402

from bounds import scaled  # noqa: E402
import a2a_calls  # noqa: E402
from a2a_calls import texts  # noqa: E402
from scripted_agents import reactive_chat_model  # noqa: E402
from scripted_models import final_answer, tool_call_message  # noqa: E402
from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent  # noqa: E402
from vesk_agents.utils.a2a_connector import A2AConnector  # noqa: E402
from vesk_agents.utils.artifact_helpers import create_artifact_command  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 16


async def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


async def make_chart(title: str):
    """Draw a chart with the given title."""
    return create_artifact_command(result=f"Chart '{title}' created.", artifact_data=PNG, artifact_name="chart.png",
                                   mime_type="image/png")


async def divide(a: float, b: float) -> float:
    """Divide a by b."""
    return a / b


async def wait_long() -> str:
    """Wait for a long time."""
    await asyncio.sleep(3600)
    return "never"


TOOLS = [StructuredTool.from_function(coroutine=f, name=f.__name__, description=f.__doc__)
         for f in (add, make_chart, divide, wait_long)]
CALLS = {"add": ("add", {"a": 1, "b": 2}), "chart": ("make_chart", {"title": "Sales"}),
         "divide": ("divide", {"a": 1, "b": 0}), "wait": ("wait_long", {})}


def decide(messages):
    """Call the tool the question names; answer with the tool's output once it came back."""
    last = messages[-1]
    if isinstance(last, ToolMessage):
        return final_answer(f"The result is {last.content}.")
    question = last.content if isinstance(last, HumanMessage) else ""
    for word, call in CALLS.items():
        if word in question:
            return tool_call_message(call)
    return final_answer("Hello.")


@pytest.fixture
def model():
    return reactive_chat_model(decide)


@pytest.fixture
def server(served, model):
    agent = LangGraphReactAgent(name="calculator", instruction="Use the tools to answer.", model=model, tools=TOOLS)
    return served(agent, name="Calculator")


async def test_a_tool_run_streams_to_the_sdk_client(server):
    reply = await a2a_calls.stream(server.card, "Please add 1 and 2", metadata={"user_id": "u1"})
    assert reply.errors == [] and reply.transport_error is None
    assert [s.status.state for s in reply.statuses[:2]] == [TaskState.submitted, TaskState.working]
    assert [(s.status.state, texts(s)) for s in reply.finals] == [(TaskState.completed, "Task completed successfully.")]
    assert reply.results[-1] is reply.finals[0]
    tool_updates = [s for s in reply.statuses if s.metadata and "tool_info" in s.metadata]
    assert any("add" in str(s.metadata["tool_info"]) for s in tool_updates)
    assert all("time" in s.metadata for s in reply.statuses[2:])
    assert any(s.metadata.get("user_id") == "u1" for s in tool_updates)
    answer = "".join(p.root.text for a in reply.artifacts for p in a.artifact.parts)
    assert answer.endswith("The result is 3.")
    assert reply.artifacts[-1].lastChunk is True
    usage = [m for s in reply.statuses + reply.artifacts for m in [s.metadata or {}]
             if m.get("total_usage") or m.get("step_usage")]
    assert usage, "token usage travels in the update metadata"

    task = await a2a_calls.get_task(server.card, reply.task_id)
    assert task.status.state == TaskState.completed


async def test_the_connector_streams_and_sends(server):
    results = [r async for r in A2AConnector.astream_to_agent(server.card, "Please add 1 and 2")]
    assert results[-1]["final"] is True and results[-1]["task_state"] == "completed"
    merged = await A2AConnector.asend_to_agent(server.card, "Please add 1 and 2")
    assert merged["status"] == "success" and merged["task_state"] == "completed"
    assert "The result is 3." in merged["content"]
    blocking = await asyncio.to_thread(A2AConnector.send_to_agent, server.card, "Just say hello")
    assert blocking["task_state"] == "completed" and "Hello." in blocking["content"]


async def test_a_non_streaming_send_returns_the_completed_task(server):
    task = await a2a_calls.send(server.card, "Please add 1 and 2")
    assert isinstance(task, Task) and task.status.state == TaskState.completed


async def test_an_artifact_returning_tool_delivers_its_file(server):
    reply = await a2a_calls.stream(server.card, "Draw the chart of sales")
    charts = [a for a in reply.artifacts if a.artifact.name == "chart.png"]
    assert len(charts) == 1
    part = charts[0].artifact.parts[0].root
    assert isinstance(part, FilePart) and part.file.mimeType == "image/png"
    assert [s.status.state for s in reply.finals] == [TaskState.completed]
    result = await A2AConnector.asend_to_agent(server.card, "Draw the chart of sales")
    assert any(a["name"] == "chart.png" for a in result["artifacts"])


async def test_a_failing_tool_is_reported_and_the_run_answers(server, model):
    reply = await a2a_calls.stream(server.card, "Please divide 1 by 0")
    assert len(reply.finals) == 1 and reply.results[-1] is reply.finals[0]
    # The tool's failure became the text of its tool message; the model answered from it.
    tool_messages = [m for call in model.calls for m in call if isinstance(m, ToolMessage)]
    assert tool_messages and "division by zero" in str(tool_messages[0].content)
    results = [s.metadata["tool_info"] for s in reply.statuses
               if s.metadata and s.metadata.get("tool_info", {}).get("name") == "divide"]
    assert results and "division by zero" in str(results[0].get("output"))
    assert reply.finals[0].status.state == TaskState.completed


async def test_two_concurrent_tasks(server):
    one, two = await asyncio.gather(a2a_calls.stream(server.card, "Please add 1 and 2"),
                                    a2a_calls.stream(server.card, "Just say hello"))
    assert one.task_id != two.task_id
    assert "".join(p.root.text for a in one.artifacts for p in a.artifact.parts).endswith("The result is 3.")
    assert "".join(p.root.text for a in two.artifacts for p in a.artifact.parts).endswith("Hello.")
    for reply in (one, two):
        assert {r.taskId for r in reply.results} == {reply.task_id}
        assert [s.status.state for s in reply.finals] == [TaskState.completed]


async def test_a_running_task_is_cancelled(server):
    cancelled = {}

    async def cancel_when_the_tool_runs(reply):
        if not cancelled and any(s.metadata and "tool_info" in s.metadata for s in reply.statuses):
            cancelled["task"] = await a2a_calls.cancel(server.card, reply.task_id)

    reply = await asyncio.wait_for(
        a2a_calls.stream(server.card, "Please wait for me", on_result=cancel_when_the_tool_runs), scaled(30))
    assert cancelled["task"].status.state == TaskState.canceled
    assert [s.status.state for s in reply.finals] == [TaskState.canceled]
    assert reply.results[-1] is reply.finals[0]
    # The stream ends cleanly after its final status: the cancel does not cut the response.
    assert reply.transport_error is None
    assert (await a2a_calls.get_task(server.card, reply.task_id)).status.state == TaskState.canceled
