"""A turn cancelled while its tools run, on a thread with a checkpointer: the next turn's
history is one that OpenAI's chat API accepts (every tool call of an assistant message is
followed by a tool message for it), and it still holds the user's earlier turns. The tool
message says what became of the call: cancelled, or never run (a tool the agent does not have,
as every tool of an agent without tools).

Both model roads speak to a scripted OpenAI-compatible server on loopback through their
real clients: a LangChain ChatOpenAI and the inference package's OpenAI invoker. The server
records the requests; each is checked as OpenAI's API checks it.
"""

import asyncio
import pathlib
import sys

import httpx
import pytest
from langchain_core.messages import ToolMessage
from langchain_core.tools import StructuredTool
from langchain_openai import ChatOpenAI
from langgraph.checkpoint.memory import MemorySaver
from vesk_core.utils.retry import RetryConfig
from vesk_inference.builder import build_lm_invoker

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from scripted_models import ScriptedChatModel, tool_call_message  # noqa: E402
from siblings.conftest import _openai_server_process, openai_server  # noqa: E402, F401 (fixtures)

from vesk_agents.agent import langgraph_react_agent as lra  # noqa: E402

THREAD = "conversation-1"


def openai_pairing_errors(messages: list[dict]) -> list[str]:
    """What OpenAI's chat API refuses with a 400: an assistant message with tool_calls that is
    not followed by a tool message for each call, and a tool message that answers no call of
    the assistant message before it."""
    errors, open_calls = [], None
    for index, message in enumerate(messages):
        if message["role"] == "tool":
            if open_calls is None or message.get("tool_call_id") not in open_calls:
                errors.append(f"message {index}: a tool message that answers no preceding tool call")
            else:
                open_calls.discard(message["tool_call_id"])
            continue
        if open_calls:
            errors.append(f"message {index}: tool calls {sorted(open_calls)} have no tool message")
        open_calls = {c["id"] for c in message.get("tool_calls") or []} if message["role"] == "assistant" else None
    if open_calls:
        errors.append(f"the last tool calls {sorted(open_calls)} have no tool message")
    return errors


def test_the_check_refuses_what_openai_refuses():
    call = {"role": "assistant", "content": None, "tool_calls": [{"id": "a"}, {"id": "b"}]}
    user = {"role": "user", "content": "next"}
    assert openai_pairing_errors([user, call, {"role": "tool", "tool_call_id": "a"}, user]) == [
        "message 3: tool calls ['b'] have no tool message"]
    assert openai_pairing_errors([user, {"role": "tool", "tool_call_id": "a"}]) == [
        "message 1: a tool message that answers no preceding tool call"]
    assert openai_pairing_errors(
        [user, call, {"role": "tool", "tool_call_id": "b"}, {"role": "tool", "tool_call_id": "a"}, user]) == []


def held_tools(started: dict, finished: list):
    def make(name):
        async def run(x: str) -> str:
            started[name].set()
            try:
                await asyncio.Event().wait()  # works until the turn is cancelled
            finally:
                finished.append(name)
            return "never"

        return StructuredTool.from_function(coroutine=run, name=name, description=f"The {name} tool.")

    return [make(name) for name in started]


def model_for(road, server, http_client):
    if road == "chat model":
        # A client of the test's own loop (LangChain otherwise shares one across loops).
        return ChatOpenAI(model="gpt-4o", api_key="sk-test", base_url=f"{server.url}/v1", max_retries=0,
                          http_async_client=http_client)
    return build_lm_invoker(model_id=f"openai-compatible/{server.url}/v1:scripted-model", credentials="sk-test",
                            config={"retry_config": RetryConfig(max_retries=0, timeout=10)})


async def first_turn(agent, entry):
    if entry == "arun":
        return await agent.arun("Check both sources.", configurable={"thread_id": THREAD})
    return [e async for e in agent.arun_a2a_stream("Check both sources.", configurable={"thread_id": THREAD})]


@pytest.mark.parametrize("entry", ["arun", "arun_a2a_stream"])
@pytest.mark.parametrize("road", ["chat model", "invoker"])
async def test_the_turn_after_a_cancelled_one_sends_a_valid_history(openai_server, road, entry):
    Reply = openai_server.Reply
    openai_server.script(
        Reply(tool_calls=[{"id": "call_a", "name": "source_a", "arguments": ['{"x": "a"}']},
                          {"id": "call_b", "name": "source_b", "arguments": ['{"x": "b"}']}]),
        Reply(content=["Both were cut off; ask again."]),
        Reply(content=["Still here."]),
    )
    started = {"source_a": asyncio.Event(), "source_b": asyncio.Event()}
    finished = []
    http_client = httpx.AsyncClient()
    agent = lra.LangGraphReactAgent(name="researcher", instruction="Research.",
                                    model=model_for(road, openai_server, http_client),
                                    tools=held_tools(started, finished), checkpointer=MemorySaver())

    turn = asyncio.create_task(first_turn(agent, entry))
    both_started = asyncio.gather(*(event.wait() for event in started.values()))
    await asyncio.wait([turn, both_started], return_when=asyncio.FIRST_COMPLETED)
    assert not turn.done(), turn.result()
    turn.cancel()
    with pytest.raises(asyncio.CancelledError):
        await turn
    assert sorted(finished) == ["source_a", "source_b"]

    # The next turns: the model is called with a history OpenAI accepts, the first turn's
    # question and calls included.
    for query, reply in (("Any result?", "Both were cut off; ask again."), ("Hello?", "Still here.")):
        assert (await agent.arun(query, configurable={"thread_id": THREAD}))["output"] == reply
        sent = openai_server.requests[-1].body["messages"]
        assert openai_pairing_errors(sent) == []
        users = [m["content"] for m in sent if m["role"] == "user"]
        assert [u if isinstance(u, str) else u[0]["text"] for u in users][:2] == ["Check both sources.", "Any result?"]
        answered = {m["tool_call_id"]: m["content"] for m in sent if m["role"] == "tool"}
        assert set(answered) == {"call_a", "call_b"}
        assert all("cancelled" in str(text) for text in answered.values())
    assert len(openai_server.requests) == 3
    await http_client.aclose()


def repairs(messages):
    """The tool messages the model was sent, by call id: (content, status)."""
    return {m.tool_call_id: (m.content, m.status) for m in messages if isinstance(m, ToolMessage)}


async def next_turn(agent, entry, query):
    config = {"configurable": {"thread_id": THREAD}}
    if entry == "arun":
        await agent.arun(query, **config)
    elif entry == "arun_stream":
        [chunk async for chunk in agent.arun_stream(query, **config)]
    else:
        [event async for event in agent.arun_a2a_stream(query, **config)]


@pytest.mark.parametrize("entry", ["arun", "arun_stream", "arun_a2a_stream"])
async def test_a_call_the_agent_could_not_run_is_answered_as_not_run(entry):
    # An agent without tools ends its turn at the model's reply, which asks for a tool.
    model = ScriptedChatModel(responses=[tool_call_message(("lookup", {"q": "x"}, "call_1")), "No tools here."])
    agent = lra.LangGraphReactAgent(name="plain", instruction="Answer.", model=model, checkpointer=MemorySaver())
    await agent.arun("Look it up.", configurable={"thread_id": THREAD})

    await next_turn(agent, entry, "And now?")

    assert repairs(model.calls[-1]) == {"call_1": ("Tool 'lookup' was not run and gave no result.", "error")}


async def test_a_cut_turn_says_which_calls_were_cancelled_and_which_were_never_run():
    started = {"source_a": asyncio.Event()}
    finished = []
    model = ScriptedChatModel(responses=[
        tool_call_message(("source_a", {"x": "a"}, "call_a"), ("unknown_tool", {}, "call_u")), "Cut off."])
    agent = lra.LangGraphReactAgent(name="researcher", instruction="Research.", model=model,
                                    tools=held_tools(started, finished), checkpointer=MemorySaver())
    turn = asyncio.create_task(agent.arun("Check.", configurable={"thread_id": THREAD}))
    await asyncio.wait([turn, asyncio.ensure_future(started["source_a"].wait())], return_when=asyncio.FIRST_COMPLETED)
    assert not turn.done(), turn.result()
    turn.cancel()
    with pytest.raises(asyncio.CancelledError):
        await turn

    assert (await agent.arun("Any result?", configurable={"thread_id": THREAD}))["output"] == "Cut off."
    assert repairs(model.calls[-1]) == {
        "call_a": ("Tool 'source_a' was cancelled and gave no result.", "error"),
        "call_u": ("Tool 'unknown_tool' was not run and gave no result.", "error"),
    }
