"""End to end over HTTP on 127.0.0.1: a GoogleADKAgent over a scripted ADK model and real tools,
served through `to_a2a` by uvicorn, called by the A2A SDK's own client and by A2AConnector."""

import asyncio

import pytest
from a2a.types import Task, TaskState

from bounds import scaled
import a2a_calls
import scripted_adk_models as sam
from a2a_calls import texts
from vesk_agents.agent import GoogleADKAgent
from vesk_agents.utils.a2a_connector import A2AConnector

MODEL = "scripted-served"


async def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


async def divide(a: float, b: float) -> float:
    """Divide a by b."""
    return a / b


async def wait_long() -> str:
    """Wait for a long time."""
    await asyncio.sleep(3600)
    return "never"


CALLS = {"add": ("add", {"a": 1, "b": 2}), "divide": ("divide", {"a": 1, "b": 0}), "wait": ("wait_long", {})}


def decide(request):
    """Call the tool the question names; answer with the tool's result once it came back."""
    last = request.contents[-1]
    responses = [p.function_response for p in last.parts or [] if p.function_response]
    if responses:
        return f"The result is {responses[0].response['result']}."
    question = " ".join(p.text for p in last.parts or [] if p.text)
    for word, (name, args) in CALLS.items():
        if word in question:
            return sam.call(name, args)
    return "Hello."


@pytest.fixture
def server(served):
    # Every model call decides from what it was sent, so concurrent tasks need no shared order.
    sam.use_script([decide] * 50, model=MODEL)
    agent = GoogleADKAgent(name="calculator", instruction="Use the tools to answer.", model=MODEL,
                           tools=[add, divide, wait_long])
    yield served(agent, name="Calculator")
    sam.clear_scripts()


async def test_a_tool_run_streams_to_the_sdk_client(server):
    reply = await a2a_calls.stream(server.card, "Please add 1 and 2")
    assert reply.errors == [] and reply.transport_error is None
    assert [s.status.state for s in reply.statuses[:2]] == [TaskState.submitted, TaskState.working]
    assert "Processing with tools: add" in [texts(s) for s in reply.statuses]
    assert [p.root.text for a in reply.artifacts for p in a.artifact.parts] == ["The result is 3."]
    assert reply.artifacts[-1].lastChunk is True
    assert [s.status.state for s in reply.finals] == [TaskState.completed]
    assert reply.results[-1] is reply.finals[0]


async def test_the_connector_streams_and_sends(server):
    results = [r async for r in A2AConnector.astream_to_agent(server.card, "Please add 1 and 2")]
    assert results[-1]["final"] is True and results[-1]["task_state"] == "completed"
    merged = await A2AConnector.asend_to_agent(server.card, "Please add 1 and 2")
    assert merged["status"] == "success" and merged["task_state"] == "completed"
    assert "The result is 3." in merged["content"]
    blocking = await asyncio.to_thread(A2AConnector.send_to_agent, server.card, "Just say hello")
    assert blocking["task_state"] == "completed" and "Hello." in blocking["content"]


async def test_a_non_streaming_send_returns_the_completed_task(server):
    task = await a2a_calls.send(server.card, "Just say hello")
    assert isinstance(task, Task) and task.status.state == TaskState.completed
    assert "".join(p.root.text for a in task.artifacts for p in a.parts) == "Hello."


async def test_two_concurrent_tasks_run_in_their_own_sessions(server):
    one, two = await asyncio.gather(a2a_calls.stream(server.card, "Please add 1 and 2"),
                                    a2a_calls.stream(server.card, "Just say hello"))
    assert one.task_id != two.task_id
    for reply, answer in ((one, "The result is 3."), (two, "Hello.")):
        assert {r.taskId for r in reply.results} == {reply.task_id}
        assert [p.root.text for a in reply.artifacts for p in a.artifact.parts] == [answer]
        assert [s.status.state for s in reply.finals] == [TaskState.completed]


async def test_a_failing_tool_fails_the_task(server):
    reply = await a2a_calls.stream(server.card, "Please divide 1 by 0")
    assert [s.status.state for s in reply.finals] == [TaskState.failed]
    assert "division by zero" in texts(reply.finals[0])
    task = await a2a_calls.get_task(server.card, reply.task_id)
    assert task.status.state == TaskState.failed


async def test_a_running_task_is_cancelled(server):
    cancelled = {}

    async def cancel_when_the_tool_runs(reply):
        if not cancelled and "Processing with tools: wait_long" in [texts(s) for s in reply.statuses]:
            cancelled["task"] = await a2a_calls.cancel(server.card, reply.task_id)

    reply = await asyncio.wait_for(
        a2a_calls.stream(server.card, "Please wait for me", on_result=cancel_when_the_tool_runs), scaled(30))
    assert cancelled["task"].status.state == TaskState.canceled
    assert [s.status.state for s in reply.finals] == [TaskState.canceled]
    assert reply.results[-1] is reply.finals[0] and reply.transport_error is None
    assert (await a2a_calls.get_task(server.card, reply.task_id)).status.state == TaskState.canceled


async def test_a_megabyte_of_text_is_answered(server):
    # The query is logged (and masked for personal data) whole: a long run of letters must not stall the server.
    task = await a2a_calls.send(server.card, "Just say hello " + "A" * 1_000_000)
    assert isinstance(task, Task) and task.status.state == TaskState.completed
    assert "".join(p.root.text for a in task.artifacts for p in a.parts) == "Hello."
