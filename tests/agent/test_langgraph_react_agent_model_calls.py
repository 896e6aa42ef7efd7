"""LangGraphReactAgent: the invoker road (a vesk_inference invoker as the model) and the
output streams of both roads; the invoker road's log line under the user's C locale."""

import pathlib
import re
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from c_locales import NAMES, c_locale, run_child  # noqa: E402, F401  (c_locale is a fixture)
from langchain_core.messages import AIMessage, HumanMessage, ToolMessage  # noqa: E402
from react_agent_tools import Countdown, add, echo  # noqa: E402
from scripted_models import ScriptedChatModel, tool_call_message  # noqa: E402
from vesk_core.event import EventEmitter  # noqa: E402
from vesk_inference.schema import LMOutput, MessageRole, TokenUsage, ToolCall, ToolResult  # noqa: E402
from vesk_inference.testing import ScriptedLMInvoker  # noqa: E402

from vesk_agents.agent import langgraph_react_agent as lra  # noqa: E402
from vesk_agents.utils.langgraph.tool_output_management import (  # noqa: E402
    StoreOutputParams,
    ToolOutputConfig,
    ToolOutputManager,
)

LOGGER = lra.logger.name


@pytest.fixture
def records(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    return lambda level: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


class CountingInvoker(ScriptedLMInvoker):
    """Counts set_tools calls."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.set_tools_calls = 0

    def set_tools(self, tools):
        self.set_tools_calls += 1
        super().set_tools(tools)


def tool_calls(*calls, usage=(4, 2)):
    return LMOutput(tool_calls=[ToolCall(id=i, name=n, args=a) for i, n, a in calls],
                    token_usage=TokenUsage(input_tokens=usage[0], output_tokens=usage[1]))


def answer(text, usage=(6, 3)):
    return LMOutput(response=text, token_usage=TokenUsage(input_tokens=usage[0], output_tokens=usage[1]))


def make_invoker_agent(responses, tools=(), **kwargs):
    kwargs.setdefault("name", "inv")
    kwargs.setdefault("instruction", "Use tools.")
    invoker = CountingInvoker(responses=list(responses))
    return lra.LangGraphReactAgent(model=invoker, tools=list(tools), **kwargs), invoker


async def test_invoker_road_runs_tools_and_sums_usage(records):
    agent, invoker = make_invoker_agent(
        [tool_calls(("i1", "add", {"a": 2, "b": 5}), ("i2", "echo", {"text": "hey"})), answer("7 and hey")],
        tools=[add, echo],
    )
    assert agent.lm_invoker is invoker and agent.model is None
    result = await agent.arun("compute")
    assert result["output"] == "7 and hey"
    state = result["full_final_state"]
    assert state["total_usage"] == {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15}
    tool_messages = {m.tool_call_id: m.content for m in state["messages"] if isinstance(m, ToolMessage)}
    assert tool_messages == {"i1": "7", "i2": "hey"}

    first, second = invoker.calls
    assert [t.name for t in first.tools] == ["add", "echo"] and invoker.set_tools_calls == 2
    assert first.messages[0].role is MessageRole.SYSTEM and first.messages[0].contents == ["Use tools."]
    assert first.messages[1].role is MessageRole.USER and first.messages[1].contents == ["compute"]
    # The second call sees the assistant's tool calls and the tool results.
    results = [item for m in second.messages for item in m.contents if isinstance(item, ToolResult)]
    assert sorted(r.id for r in results) == ["i1", "i2"]

    info = records("INFO")
    assert info.count("Agent 'inv': LLM invoke start (tools=2)") == 2
    assert all(re.fullmatch(r"Agent 'inv': LLM invoke finished in \d+\.\d{3}s", m)
               for m in info if "finished in" in m)


async def test_invoker_road_without_tools_keeps_the_invokers_tools(records):
    agent, invoker = make_invoker_agent([answer("plain")])
    invoker.tools = ["preset"]
    result = await agent.arun("hi")
    assert result["output"] == "plain"
    assert invoker.set_tools_calls == 0 and invoker.calls[0].tools == ["preset"]
    assert "Agent 'inv': LLM invoke start (tools=0)" in records("INFO")
    assert set(result["full_final_state"]) >= {"messages", "total_usage"}


@pytest.mark.parametrize(("state_emitter", "agent_emitter", "expected"),
                         [("state", "agent", "state"), (None, "agent", "agent"), (None, None, None)])
async def test_the_run_emitter_comes_before_the_agents_own(state_emitter, agent_emitter, expected):
    emitters = {"state": EventEmitter(), "agent": EventEmitter(), None: None}
    agent, invoker = make_invoker_agent([answer("ok")], event_emitter=emitters[agent_emitter])
    update = await agent._handle_lm_invoker_call(
        [HumanMessage(content="hi")], {"event_emitter": emitters[state_emitter]}, None
    )
    assert invoker.calls[0].event_emitter is emitters[expected]
    assert isinstance(update["messages"][0], AIMessage)
    assert update["total_usage"] == {"input_tokens": 6, "output_tokens": 3, "total_tokens": 9}


async def test_an_invoker_output_without_usage_gives_only_messages():
    agent, _ = make_invoker_agent([LMOutput(response="bare")])
    update = await agent._handle_lm_invoker_call([HumanMessage(content="hi")], {}, None)
    assert list(update) == ["messages"] and update["messages"][0].content == "bare"


async def test_the_invoker_is_preferred_over_a_chat_model():
    agent, invoker = make_invoker_agent([answer("from invoker")])
    agent.model = ScriptedChatModel(responses=["from chat model"])
    assert (await agent.arun("hi"))["output"] == "from invoker"
    assert agent.model.calls == []


async def test_invoker_road_instruction_lists_stored_outputs():
    manager = ToolOutputManager(ToolOutputConfig())
    manager.store_output(StoreOutputParams(call_id="prev", tool_name="echo", data="d", tool_args={}, thread_id="t"))
    agent, invoker = make_invoker_agent([answer("ok")], tool_output_manager=manager)
    await agent.arun("hi", configurable={"thread_id": "t"})
    system = invoker.calls[0].messages[0].contents[0]
    assert "<TOOL_OUTPUT_REFERENCES>" in system and "$tool_output.prev" in system


async def test_invoker_failure_ends_the_run(records):
    agent, _ = make_invoker_agent([RuntimeError("model down")])
    with pytest.raises(RuntimeError, match="model down"):
        await agent.arun("hi")
    assert "Agent 'inv': LLM invoke start (tools=0)" in records("INFO")
    assert not [m for m in records("INFO") if "finished in" in m]


# ---------------------------------------------------------------- output streams


async def test_arun_stream_on_the_invoker_road_passes_on_what_the_invoker_emits():
    agent, invoker = make_invoker_agent(
        [tool_calls(("i1", "echo", {"text": "x"})), answer("streamed answer")], tools=[echo]
    )
    invoker.chunk_size = 5
    chunks = [chunk async for chunk in agent.arun_stream("go")]
    assert "".join(c for c in chunks if isinstance(c, str)) == "streamed answer"
    # The stream's emitter reached the invoker through the graph state.
    assert all(call.event_emitter is not None for call in invoker.calls)


async def test_arun_stream_on_the_chat_model_road_gives_tokens_and_tool_outputs():
    model = ScriptedChatModel(responses=[tool_call_message(("echo", {"text": "tool says hi"})), "final words"],
                              chunk_size=3)
    agent = lra.LangGraphReactAgent(name="chat", model=model, tools=[echo])
    chunks = [chunk async for chunk in agent.arun_stream("go")]
    assert {"tool_output": "tool says hi"} in chunks
    assert "".join(c for c in chunks if isinstance(c, str)) == "final words"


async def test_a_streaming_tool_under_arun_gets_its_result_through():
    countdown = Countdown()
    model = ScriptedChatModel(responses=[tool_call_message(("countdown", {"n": 1})), "done"])
    agent = lra.LangGraphReactAgent(name="chat", model=model, tools=[countdown])
    state = (await agent.arun("go"))["full_final_state"]
    tool_message = next(m for m in state["messages"] if isinstance(m, ToolMessage))
    assert tool_message.content == "liftoff after 1"
    assert countdown.calls[0]["config"]["configurable"]["thread_id"]


LOG_LINE_CHILD = """
import asyncio, json, locale, logging
locale.setlocale(locale.LC_ALL, "")
from vesk_inference.schema import LMOutput
from vesk_inference.testing import ScriptedLMInvoker
from vesk_agents.agent import langgraph_react_agent as lra

lines = []
class Keep(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())

lra.logger.addHandler(Keep())
lra.logger.setLevel(logging.INFO)
invoker = ScriptedLMInvoker(responses=[LMOutput(response="done")])
asyncio.run(lra.LangGraphReactAgent(name="inv", instruction="Answer.", model=invoker).arun("hi"))
print(json.dumps({"numeric": locale.setlocale(locale.LC_NUMERIC), "lines": [m for m in lines if "finished in" in m]}))
"""


@pytest.mark.parametrize("name", NAMES)
def test_the_model_call_time_is_written_as_python_writes_it_in_every_locale(c_locale, name):
    # After setlocale(LC_ALL, "") printf's "%.3f" writes the locale's decimal point ("0,000", "0٫000").
    report = run_child(LOG_LINE_CHILD, c_locale(name))
    assert report["numeric"] == name
    [line] = report["lines"]
    assert re.fullmatch(r"Agent 'inv': LLM invoke finished in \d+\.\d{3}s", line), line
