"""A graph agent's run cancelled more than once (a second tasks/cancel, or the client dropping the stream while
a cancel is under way), at every point of the first cancellation's unwinding: the tool the run had started is
cancelled in every case, and the task ends canceled."""

import asyncio

import pytest
from a2a.server.events.event_queue import EventQueue
from langchain_core.messages import ToolMessage
from langchain_core.tools import StructuredTool

from executor_harness import drain, request_context
from scripted_agents import reactive_chat_model
from scripted_models import final_answer, tool_call_message
from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor
from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent

UNTIL_CANCELLED = 30  # bounds a tool whose cancellation never arrives


def agent_with_waiting_tool(outcomes):
    async def lookup(topic: str) -> str:
        """Look the topic up."""
        outcomes[topic] = "started"
        try:
            await asyncio.sleep(UNTIL_CANCELLED)
        except asyncio.CancelledError:
            outcomes[topic] = "cancelled"
            raise
        outcomes[topic] = "finished"
        return "facts"

    def decide(messages):
        if isinstance(messages[-1], ToolMessage):
            return final_answer("Done.")
        return tool_call_message(("lookup", {"topic": messages[-1].content}))

    tool = StructuredTool.from_function(coroutine=lookup, name="lookup", description="Look the topic up.")
    return LangGraphReactAgent(name="repeats", instruction="Use the tool.", model=reactive_chat_model(decide),
                               tools=[tool])


async def steps(count):
    for _ in range(count):
        await asyncio.sleep(0)


@pytest.mark.parametrize("second", ["cancel", "drop"])
async def test_a_second_cancellation_at_any_step_still_cancels_the_started_tool(second):
    outcomes = {}
    executor = LangGraphA2AExecutor(agent_with_waiting_tool(outcomes))

    async def one_run(gap):
        topic = f"run {gap}"
        context = request_context(topic, task_id=f"task-{gap}", context_id=f"ctx-{gap}")
        queue = EventQueue()
        execution = asyncio.create_task(executor.execute(context, queue))
        for _ in range(2000):  # until the tool has started (bounded)
            if topic in outcomes:
                break
            await asyncio.sleep(0.005)
        cancelling = asyncio.create_task(executor.cancel(context, EventQueue()))
        await steps(gap)
        if second == "cancel":
            await executor.cancel(context, EventQueue())
        else:
            execution.cancel()
        await cancelling
        await asyncio.gather(execution, return_exceptions=True)
        return topic, [e.status.state.value for e in drain(queue) if getattr(e, "final", False)]

    runs = await asyncio.gather(*(one_run(gap) for gap in range(12)))
    for topic, finals in runs:
        assert outcomes[topic] == "cancelled", topic
        assert finals == ["canceled"], topic
    assert executor._active_tasks == {}
