"""A graph agent's answer reaches every reader whole, whatever shape the chat model gives its messages.

Each shape is a way some LangChain chat model ends a run: OpenAI's finish reason "stop", no
metadata at all (LangChain's fake models), Anthropic's `stop_reason`, Gemini's "STOP", a truncated
"length", content blocks with a reasoning block beside the text, and text beside tool calls. The
agent is served with `to_a2a` on 127.0.0.1 and read by the package's own client, by the A2A SDK's
client (the answer artifact as `tasks/get` returns it), and through its own event stream.
"""

import pytest
from a2a.types import TaskState
from langchain_core.messages import AIMessage, HumanMessage, ToolMessage
from langchain_core.tools import StructuredTool

import a2a_calls
from scripted_agents import reactive_chat_model
from scripted_models import final_answer, tool_call_message
from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent
from vesk_agents.types import A2AStreamEventType as T
from vesk_agents.utils.a2a_connector import A2AConnector

ANSWER = "The sum is 3."
REASONING = "Let me think about the sum."


def answer(**fields):
    return AIMessage(**{"content": ANSWER, **fields})


BLOCKS = [{"type": "reasoning", "reasoning": REASONING}, {"type": "text", "text": "The sum "},
          {"type": "thinking", "thinking": REASONING}, {"type": "text", "text": "is 3."}]

# shape name: the model message that ends the run
SHAPES = {
    "openai stop": final_answer(ANSWER),
    "no metadata": answer(),
    "anthropic stop_reason": answer(response_metadata={"stop_reason": "end_turn", "model_name": "claude"}),
    "gemini STOP": answer(response_metadata={"finish_reason": "STOP"}),
    "truncated length": answer(response_metadata={"finish_reason": "length"}),
    "text blocks and reasoning": answer(content=BLOCKS, response_metadata={"stop_reason": "end_turn"}),
    "text beside tool calls": answer(),
}


async def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


def decide(messages):
    """The question names the shape; "text beside tool calls" first asks for a tool with some text."""
    question = next(m.content for m in reversed(messages) if isinstance(m, HumanMessage))
    if question == "text beside tool calls" and not isinstance(messages[-1], ToolMessage):
        return tool_call_message(("add", {"a": 1, "b": 2}), content="I will add the numbers first.")
    return SHAPES[question]


@pytest.fixture
def agent():
    tool = StructuredTool.from_function(coroutine=add, name="add", description=add.__doc__)
    return LangGraphReactAgent(name="adder", instruction="Add.", model=reactive_chat_model(decide), tools=[tool])


@pytest.fixture
def server(served, agent):
    return served(agent, name="Adder")


@pytest.mark.parametrize("shape", SHAPES)
async def test_the_event_stream_ends_with_the_answer_once(agent, shape):
    events = [e async for e in agent.arun_a2a_stream(shape)]
    finals = [e for e in events if e.get("event_type") == T.FINAL_RESPONSE]
    assert [(e["content"], e["is_final"]) for e in finals] == [(ANSWER, True)]
    assert events[-1] is finals[0] and events[-2]["content"] == "Agent thinking and activity finished"
    # The answer is told once; model text never carries reasoning.
    assert [e for e in events if e.get("event_type") == T.CONTENT_CHUNK] == []
    assert not any(REASONING in str(e["content"]) for e in events)


@pytest.mark.parametrize("shape", SHAPES)
async def test_served_answer_reaches_both_clients_once(server, shape):
    result = await A2AConnector.asend_to_agent(server.card, shape)
    assert (result["task_state"], result["content"]) == ("completed", ANSWER)

    reply = await a2a_calls.stream(server.card, shape)
    assert [s.status.state for s in reply.finals] == [TaskState.completed]
    task = await a2a_calls.get_task(server.card, reply.task_id)
    texts = ["".join(p.root.text for p in a.parts) for a in task.artifacts]
    assert texts == [ANSWER]


async def test_an_answer_that_cannot_be_delivered_fails_the_task(served, monkeypatch):
    """An answer the server cannot turn into A2A text ends the task failed with the error, never completed."""
    from vesk_agents.agent import base_agent

    class Unsendable(LangGraphReactAgent):
        async def arun_a2a_stream(self, query, **kwargs):
            async for event in super().arun_a2a_stream(query, **kwargs):
                if event.get("event_type") == T.FINAL_RESPONSE:
                    event["content"] = {"not": "text"}
                yield event

    monkeypatch.setitem(base_agent.AGENT_EXECUTOR_MAPPING, "Unsendable",
                        base_agent.AGENT_EXECUTOR_MAPPING["LangGraphReactAgent"])
    server = served(Unsendable(name="adder", instruction="Add.", model=reactive_chat_model(decide)), name="Adder")
    reply = await a2a_calls.stream(server.card, "no metadata")
    [final] = reply.finals
    assert final.status.state == TaskState.failed
    assert "valid string" in a2a_calls.texts(final)
    result = await A2AConnector.asend_to_agent(server.card, "no metadata")
    assert result["task_state"] == "failed"
