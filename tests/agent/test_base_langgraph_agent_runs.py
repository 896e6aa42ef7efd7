"""BaseLangGraphAgent: single runs on real LangGraph graphs, the graph configuration and output extraction."""

import asyncio
import pathlib
import re
import sys
import warnings

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from langchain_core.messages import AIMessage, HumanMessage, ToolMessage  # noqa: E402
from langchain_core.tools import tool  # noqa: E402
from langgraph.checkpoint.memory import InMemorySaver  # noqa: E402
from langgraph_agents import ChatGraphAgent  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402

from vesk_agents.agent import base_langgraph_agent as bla  # noqa: E402

LOGGER = bla.logger.name
NO_OUTPUT = "Error: Could not extract output from agent's final state."
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@tool
def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


@pytest.fixture
def records(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    return lambda level: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


def make(responses=(), **kwargs):
    kwargs.setdefault("name", "calc")
    kwargs.setdefault("instruction", "Add numbers.")
    kwargs.setdefault("tools", [add])
    kwargs.setdefault("model", ScriptedChatModel(responses=list(responses)))
    return ChatGraphAgent(**kwargs)


class GraphSpy:
    """Stands for the compiled graph and records its invocations."""

    def __init__(self, result=None, error=None):
        self.result = {"messages": [AIMessage(content="spied")]} if result is None else result
        self.error = error
        self.calls = []

    async def ainvoke(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


# ---------------------------------------------------------------- runs on a real graph


async def test_arun_runs_the_graph_with_tools_to_an_answer():
    agent = make([tool_call_message(("add", {"a": 2, "b": 3})), final_answer("5")])
    result = await agent.arun("What is 2 + 3?")
    assert list(result) == ["output", "full_final_state"]
    assert result["output"] == "5"
    messages = result["full_final_state"]["messages"]
    assert [type(m) for m in messages] == [HumanMessage, AIMessage, ToolMessage, AIMessage]
    assert messages[2].content == "5" and messages[0].content == "What is 2 + 3?"
    assert messages[-1].response_metadata["finish_reason"] == "stop"
    assert messages[-1].usage_metadata["total_tokens"] == 15


def test_run_returns_the_same_result_synchronously():
    agent = make(["plain answer"])
    assert agent.run("hello")["output"] == "plain answer"


async def test_the_graph_gets_input_and_a_configuration_with_the_thread_id():
    agent = make()
    agent._compiled_graph = spy = GraphSpy()
    result = await agent.arun("q", configurable={"thread_id": "t-1", "other": 1}, metadata={"m": 1})
    ((args, kwargs),) = spy.calls
    assert args == ({"messages": [HumanMessage(content="q")]},)
    assert kwargs == {"config": {"configurable": {"thread_id": "t-1", "other": 1}}}
    assert result == {"output": "spied", "full_final_state": spy.result}


async def test_a_configurable_dictionary_reused_continues_the_thread(records):
    agent = make(["first", "second"], checkpointer=InMemorySaver())
    configurable = {}
    await agent.arun("one", configurable=configurable)
    thread_id = configurable["thread_id"]
    assert UUID4.match(thread_id)
    result = await agent.arun("two", configurable=configurable)
    assert configurable == {"thread_id": thread_id}
    assert [m.content for m in result["full_final_state"]["messages"]] == ["one", "first", "two", "second"]
    assert records("INFO").count(f"Agent 'calc': Generated new thread ID: {thread_id}") == 1


async def test_configurable_none_fails_before_the_graph_runs():
    agent = make()
    agent._compiled_graph = spy = GraphSpy()
    with pytest.raises(TypeError, match="argument of type 'NoneType' is not iterable"):
        await agent.arun("q", configurable=None)
    assert spy.calls == []


async def test_failure_before_the_graph_is_not_wrapped():
    agent = make()
    with pytest.raises(TypeError, match="Unsupported input type"):
        await agent.arun({"query": "structured"})


async def test_graph_failure_is_logged_and_wrapped(records):
    agent = make([ValueError("model down")])
    with pytest.raises(RuntimeError) as caught:
        await agent.arun("q")
    assert str(caught.value) == "Agent 'calc': Graph execution failed: model down"
    assert isinstance(caught.value.__cause__, ValueError)
    assert records("ERROR") == ["Agent 'calc': Error during graph execution: model down"]


async def test_output_formatting_failure_is_wrapped_too():
    class BadFormat(ChatGraphAgent):
        def _format_graph_output(self, final_state_result):
            raise KeyError("answer")

    agent = BadFormat(name="calc", instruction="i", model=ScriptedChatModel(responses=["x"]))
    with pytest.raises(RuntimeError, match=r"^Agent 'calc': Graph execution failed: 'answer'$"):
        await agent.arun("q")


def test_run_wraps_a_graph_failure_once_more():
    agent = make([ValueError("model down")])
    with pytest.raises(RuntimeError) as caught:
        agent.run("q")
    assert str(caught.value) == (
        "Agent 'calc': Error in sync 'run'. Original: Agent 'calc': Graph execution failed: model down"
    )
    assert str(caught.value.__cause__) == "Agent 'calc': Graph execution failed: model down"


def test_run_lets_other_errors_through_unchanged():
    agent = make()
    with pytest.raises(TypeError, match="Unsupported input type"):
        agent.run(42)


async def test_run_inside_a_running_loop_is_refused_without_a_run():
    agent = make()
    agent._compiled_graph = spy = GraphSpy()
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeError) as caught:
            agent.run("q")
    assert str(caught.value) == (
        "Agent 'calc': Error in sync 'run'. Original: asyncio.run() cannot be called from a running event loop"
    )
    assert spy.calls == []


async def test_cancellation_reaches_the_caller_unwrapped(records):
    entered = asyncio.Event()

    class Waiting(ChatGraphAgent):
        async def _agent_node(self, state, config):
            entered.set()
            await asyncio.Event().wait()

    agent = Waiting(name="calc", instruction="i", model=ScriptedChatModel())
    task = asyncio.create_task(agent.arun("q"))
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert records("ERROR") == []


async def test_empty_mcp_config_skips_registration(monkeypatch):
    agent = make(["ok"])

    async def must_not_run(*args, **kwargs):
        raise AssertionError("registration ran")

    monkeypatch.setattr(agent, "_register_mcp_tools", must_not_run)
    assert (await agent.arun("q"))["output"] == "ok"


async def test_configured_mcp_servers_are_registered_before_each_run(monkeypatch):
    agent = make(["one", "two"])
    agent.mcp_config["server"] = {"url": "http://127.0.0.1:1/mcp", "transport": "sse"}
    calls = []

    async def register(*args, **kwargs):
        calls.append((args, kwargs))

    monkeypatch.setattr(agent, "_register_mcp_tools", register)
    await agent.arun("q")
    await agent.arun("q")
    assert calls == [((), {}), ((), {})]


async def test_failing_mcp_registration_ends_the_run_unchanged(monkeypatch):
    agent = make()
    agent.mcp_config["server"] = {"url": "http://127.0.0.1:1/mcp", "transport": "sse"}
    agent._compiled_graph = spy = GraphSpy()

    async def register():
        raise ValueError("bad server")

    monkeypatch.setattr(agent, "_register_mcp_tools", register)
    with pytest.raises(ValueError, match="bad server"):
        await agent.arun("q")
    assert spy.calls == []


# ---------------------------------------------------------------- graph configuration


def test_new_thread_id_is_a_uuid4_under_the_default_key(records):
    config = make()._create_graph_config()
    assert list(config) == ["configurable"]
    (thread_id,) = config["configurable"].values()
    assert list(config["configurable"]) == ["thread_id"]
    assert UUID4.match(thread_id) and len(thread_id) == 36
    assert records("INFO")[-1] == f"Agent 'calc': Generated new thread ID: {thread_id}"


@pytest.mark.parametrize("thread_id", ["t-7", None, "", 42])
def test_given_thread_id_is_kept_in_the_callers_dictionary(thread_id, records):
    configurable = {"thread_id": thread_id, "recursion_limit": 5}
    config = make()._create_graph_config(configurable=configurable, metadata={"x": 1})
    assert config == {"configurable": {"thread_id": thread_id, "recursion_limit": 5}}
    assert config["configurable"] is configurable
    assert not any("Generated new thread ID" in m for m in records("INFO"))


@pytest.mark.parametrize(("thread_id_key", "key"), [("session", "session"), (None, "thread_id"), ("", "thread_id")])
def test_thread_id_key_names_the_key(thread_id_key, key):
    config = make(thread_id_key=thread_id_key)._create_graph_config(configurable={})
    assert list(config["configurable"]) == [key]


def test_metadata_keyword_is_returned_as_given():
    agent = make()
    first, second = agent._extract_metadata_from_kwargs(), agent._extract_metadata_from_kwargs()
    assert first == {} and first is not second
    assert agent._extract_metadata_from_kwargs(metadata=None) is None
    metadata = {"tool_configs": {"add": {}}}
    assert agent._extract_metadata_from_kwargs(metadata=metadata, other=1) is metadata


# ---------------------------------------------------------------- output extraction

AI_TEXT = AIMessage(content="answer")
AI_EMPTY = AIMessage(content="")
PARTS = [{"type": "text", "text": "part"}]


@pytest.mark.parametrize(
    ("state", "expected"),
    [
        ({"messages": [HumanMessage(content="q"), AI_TEXT]}, "answer"),
        ({"messages": [AI_EMPTY], "output": "ignored"}, ""),
        ({"messages": [], "output": "from output"}, "from output"),
        ({"messages": [ToolMessage(content="tool says", tool_call_id="c")]}, "tool says"),
        # Content blocks: the text of the text blocks, in order; reasoning never.
        ({"messages": [AIMessage(content=PARTS)]}, "part"),
        ({"messages": [AIMessage(content=[{"type": "reasoning", "reasoning": "hm"}, *PARTS, "!", *PARTS])]},
         "part!part"),
        ({"messages": [ToolMessage(content=PARTS, tool_call_id="c")]}, "part"),
        ([AIMessage(content=[{"type": "thinking", "thinking": "hm"}])], ""),
        ({"messages": [{"content": "a dict"}], "output": "fallback"}, "fallback"),
        ({"output": 42}, NO_OUTPUT),
        ({}, NO_OUTPUT),
        ("plain text", "plain text"),
        ("", ""),
        (["a", "b"], "b"),
        ([HumanMessage(content="q"), AI_TEXT], "answer"),
        ([AI_EMPTY], ""),
        ([HumanMessage(content="q")], NO_OUTPUT),
        ([], NO_OUTPUT),
        (None, NO_OUTPUT),
        (7, NO_OUTPUT),
    ],
)
def test_output_of_a_final_state(state, expected):
    assert make()._extract_output_from_final_state(state) == expected


def test_dict_and_list_rules_give_none_without_output():
    agent = make()
    assert agent._extract_output_from_dict_state({"messages": "not a list"}) is None
    assert agent._extract_output_from_list_state([]) is None
    assert agent._extract_output_from_list_state([3]) is None
