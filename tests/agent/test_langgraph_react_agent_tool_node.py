"""LangGraphReactAgent: the tools node, one tool call, and the conversion of tool outputs."""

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
from langgraph.types import Command  # noqa: E402
from bounds import scaled  # noqa: E402
from react_agent_tools import (  # noqa: E402
    ARTIFACT_A,
    ARTIFACT_B,
    TOOL_USAGE,
    CitingTool,
    ConfigRecorder,
    add,
    echo,
    explode,
    legacy_report,
    make_slow_fast,
    publish,
)
from scripted_models import ScriptedChatModel, tool_call_message  # noqa: E402
from vesk_core.schema import Chunk  # noqa: E402

from vesk_agents.agent import langgraph_react_agent as lra  # noqa: E402

LOGGER = lra.logger.name
CALL = {"name": "echo", "args": {"text": "hi"}, "id": "c1"}
CONFIG = {"configurable": {"thread_id": "t-1"}}


@pytest.fixture
def records(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    return lambda level: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


def make(tools=(), **kwargs):
    kwargs.setdefault("name", "toolbox")
    kwargs.setdefault("model", ScriptedChatModel())
    return lra.LangGraphReactAgent(tools=list(tools), **kwargs)


def result(messages=(), artifacts=(), delta=None, references=(), usage=None):
    return lra.ToolCallResult(
        messages=list(messages), artifacts=list(artifacts), metadata_delta=dict(delta or {}),
        references=list(references), step_usage=usage,
    )


# ---------------------------------------------------------------- tools node


async def test_execute_tool_calls_builds_one_update():
    agent = make([echo, publish])
    message = tool_call_message(("echo", {"text": "a"}, "e1"), ("publish", {"title": "T"}, "p1"))
    state = {"messages": [message], "artifacts": [ARTIFACT_A]}
    update = await agent._execute_tool_calls(message, state, CONFIG)
    assert list(update) == ["messages", "artifacts", "metadata", "total_usage"]
    assert sorted(m.tool_call_id for m in update["messages"]) == ["e1", "p1"]
    assert update["artifacts"] is state["artifacts"]
    assert update["artifacts"] == [ARTIFACT_A, ARTIFACT_B]
    assert update["metadata"] == {"published": "T"}
    assert update["total_usage"] == TOOL_USAGE


async def test_execute_tool_calls_without_artifacts_gives_a_new_empty_list():
    agent = make([echo])
    message = tool_call_message(("echo", {"text": "a"}))
    update = await agent._execute_tool_calls(message, {"messages": [message]}, CONFIG)
    assert update["artifacts"] == [] and list(update) == ["messages", "artifacts"]


async def test_the_later_of_two_same_named_tools_is_called():
    @tool("echo")
    def loud(text: str) -> str:
        """Shout."""
        return text.upper()

    agent = make([echo, loud])
    message = tool_call_message(("echo", {"text": "a"}))
    update = await agent._execute_tool_calls(message, {"messages": [message]}, CONFIG)
    assert update["messages"][0].content == "A"


async def test_metadata_of_the_call_folded_last_wins():
    slow, fast, _ = make_slow_fast()

    def with_metadata(inner, value):
        @tool(inner.name)
        async def wrapped(text: str) -> Command:
            """Wrapped."""
            await inner.ainvoke({"text": text})
            return Command(update={"result": value, "metadata": {"key": value}})

        return wrapped

    agent = make([with_metadata(slow, "slow"), with_metadata(fast, "fast")])
    message = tool_call_message(("slow", {"text": "s"}), ("fast", {"text": "f"}))
    update = await asyncio.wait_for(agent._execute_tool_calls(message, {"messages": [message]}, CONFIG), scaled(10))
    assert [m.content for m in update["messages"]] == ["fast", "slow"]
    assert update["metadata"] == {"key": "slow"}


async def test_a_failing_task_cancels_and_awaits_the_other_calls():
    started = asyncio.Event()
    cancelled = []

    @tool
    async def hang(text: str) -> str:
        """Never finishes."""
        started.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled.append(text)
            raise
        return "never"

    agent = make([hang, echo])

    def broken_conversion(**kwargs):
        raise KeyError("broken conversion")

    agent._process_tool_output_result = lambda **kwargs: (
        broken_conversion(**kwargs) if kwargs["tool_call"]["name"] == "echo" else None
    )
    message = tool_call_message(("hang", {"text": "h"}), ("echo", {"text": "e"}))
    with pytest.raises(KeyError, match="broken conversion"):
        await asyncio.wait_for(agent._execute_tool_calls(message, {"messages": [message]}, CONFIG), scaled(10))
    assert started.is_set() and cancelled == ["h"]


async def test_cancelling_the_node_cancels_the_tool_calls():
    started = asyncio.Event()
    cancelled = []

    @tool
    async def hang(text: str) -> str:
        """Never finishes."""
        started.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled.append(text)
            raise
        return "never"

    agent = make([hang])
    message = tool_call_message(("hang", {"text": "a"}), ("hang", {"text": "b"}))
    node = asyncio.create_task(agent._execute_tool_calls(message, {"messages": [message]}, CONFIG))
    await asyncio.wait_for(started.wait(), scaled(10))
    node.cancel()
    with pytest.raises(asyncio.CancelledError):
        await node
    assert sorted(cancelled) == ["a", "b"]


def test_accumulate_tool_result():
    agent = make()
    pending = [ARTIFACT_A]
    messages, delta, references, usages = [], {}, [], []
    chunk = Chunk(content="c")
    msg = ToolMessage(content="x", tool_call_id="1")
    agent._accumulate_tool_result(
        result([msg], [ARTIFACT_B], {"k": 1}, [chunk], TOOL_USAGE), messages, pending, delta, references, usages
    )
    agent._accumulate_tool_result(result(usage={}), messages, pending, delta, references, usages)
    # A result whose artifacts are the pending list itself adds nothing more.
    agent._accumulate_tool_result(result(delta={"k": 2}), messages, pending, delta, references, usages)
    same = lra.ToolCallResult(messages=[], artifacts=pending, metadata_delta={}, references=[], step_usage=None)
    agent._accumulate_tool_result(same, messages, pending, delta, references, usages)
    assert messages == [msg]
    assert pending == [ARTIFACT_A, ARTIFACT_B]
    assert delta == {"k": 2}
    assert references == [chunk]
    assert usages == [TOOL_USAGE]


@pytest.mark.parametrize(
    ("delta", "expected"),
    [
        ({}, None),
        ({"previous_step_ids": ["a"]}, None),
        ({"previous_step_ids": ["a"], "other": 1}, {"other": 1}),
        ({"x": 1, "y": 2}, {"x": 1, "y": 2}),
    ],
)
def test_build_tool_state_updates_metadata(delta, expected):
    agent = make()
    original = dict(delta)
    update = agent._build_tool_state_updates([], [], [], delta, [])
    assert update.get("metadata") == expected
    assert delta == original
    assert "references" not in update and "total_usage" not in update


def test_build_tool_state_updates_sums_usage_and_keeps_references():
    agent = make()
    chunk = Chunk(content="c")
    usages = [
        {"input_tokens": 10, "output_tokens": 1, "total_tokens": 11, "input_token_details": {"cache_read": 2}},
        {"input_tokens": 5, "output_tokens": 2, "total_tokens": 7},
    ]
    update = agent._build_tool_state_updates(["m"], ["a"], [chunk], {}, usages)
    assert update["messages"] == ["m"] and update["artifacts"] == ["a"]
    assert update["references"] == [chunk]
    assert update["total_usage"] == {
        "input_tokens": 15, "output_tokens": 3, "total_tokens": 18, "input_token_details": {"cache_read": 2},
    }


def test_process_tool_usage():
    agent = make()
    assert agent._process_tool_usage([]) is None
    assert agent._process_tool_usage([TOOL_USAGE]) is TOOL_USAGE


# ---------------------------------------------------------------- one tool call


async def test_run_single_tool_call_with_a_text_tool():
    agent = make([echo])
    call_result = await agent._run_single_tool_call(
        tool_map={"echo": echo}, tool_call=CALL, config=CONFIG, state={}, pending_artifacts=[]
    )
    assert isinstance(call_result, lra.ToolCallResult)
    (message,) = call_result.messages
    assert (message.content, message.tool_call_id) == ("hi", "c1")
    assert message.tool_calls["name"] == "echo" and message.tool_calls["args"] == {"text": "hi"}
    assert message.tool_calls["output"] == "hi" and isinstance(message.tool_calls["time"], float)
    assert call_result.artifacts == [] and call_result.metadata_delta == {} and call_result.references == []
    assert call_result.step_usage is None


@pytest.mark.parametrize("call", [{"name": "echo", "args": {"text": "a"}}, {**CALL, "id": None}, {**CALL, "id": ""}])
async def test_a_call_without_id_gets_one_and_its_message_answers_it(call):
    agent = make([echo])
    call_result = await agent._run_single_tool_call(
        tool_map={"echo": echo}, tool_call=call, config=CONFIG, state={}, pending_artifacts=[]
    )
    (message,) = call_result.messages
    assert re.fullmatch(r"tool_call_[0-9a-f]{8}", message.tool_call_id)


async def test_unknown_tool_gives_the_not_found_text(records):
    agent = make([echo])
    call = {"name": "nope", "args": {}, "id": "n1"}
    outcome = await agent._execute_tool_with_management(
        tool=None, tool_call=call, tool_call_id="n1", config=CONFIG, state={}
    )
    assert outcome == ("Error: Tool 'nope' not found.", 0.0, [])
    assert records("ERROR") == []
    call_result = await agent._run_single_tool_call(
        tool_map={"echo": echo}, tool_call=call, config=CONFIG, state={}, pending_artifacts=[]
    )
    assert call_result.messages[0].content == "Error: Tool 'nope' not found."


async def test_tool_failure_keeps_the_references_taken_before_it(records, monkeypatch):
    cite = CitingTool()
    agent = make([cite])
    output, elapsed, references = await agent._execute_tool_with_management(
        tool=cite, tool_call={"name": "cite", "args": {"source": "s"}, "id": "c"}, tool_call_id="c",
        config=CONFIG, state={},
    )
    assert output == "content of s" and [r.content for r in references] == ["content of s"]

    def broken_extract(tool, output):
        raise RuntimeError("late failure")

    monkeypatch.setattr(agent, "_extract_references_from_tool", broken_extract)
    output, elapsed, references = await agent._execute_tool_with_management(
        tool=cite, tool_call={"name": "cite", "args": {"source": "s"}, "id": "c"}, tool_call_id="c",
        config=CONFIG, state={},
    )
    assert output == "Error executing tool 'cite': late failure" and references == []
    assert "Tool execution error: late failure" in records("ERROR")


async def test_tool_configuration_reaches_the_tool():
    recorder = ConfigRecorder()
    agent = make([recorder], tool_configs={"record_config": {"level": 3}})
    state = {"metadata": {"user": "u"}}
    await agent._execute_tool_with_management(
        tool=recorder, tool_call={"name": "record_config", "args": {"text": "x"}, "id": "r1"}, tool_call_id="r1",
        config=CONFIG, state=state,
    )
    (config,) = recorder.configs
    assert config["metadata"]["level"] == 3 and config["metadata"]["user"] == "u"
    assert config["configurable"]["thread_id"] == "t-1"
    assert "tool_output_manager" not in config and "call_id" not in config


def test_create_enhanced_tool_config_with_parent_step_and_managers():
    from vesk_agents.utils.langgraph.tool_output_management import ToolOutputConfig, ToolOutputManager

    manager = ToolOutputManager(ToolOutputConfig())
    agent = make([echo], tool_output_manager=manager)
    agent._tool_parent_map_by_thread["t-1"] = {"c1": "step_007", "c2": ""}
    state = {"tool_output_manager": manager}
    config = agent._create_enhanced_tool_config(CONFIG, state, "echo", "c1")
    assert config["tool_output_manager"] is manager and config["call_id"] == "c1"
    assert config["parent_step_id"] == "step_007"
    assert config["configurable"] == {"thread_id": "t-1", "parent_step_id": "step_007"}
    assert CONFIG == {"configurable": {"thread_id": "t-1"}}

    no_parent = agent._create_enhanced_tool_config(CONFIG, state, "echo", "c2")
    assert "parent_step_id" not in no_parent and no_parent["configurable"] is CONFIG["configurable"]
    odd = agent._create_enhanced_tool_config({"configurable": {"thread_id": "t-1"}, "x": 1}, {}, "echo", "c1")
    assert odd["configurable"] == {"thread_id": "t-1", "parent_step_id": "step_007"}
    assert "tool_output_manager" not in odd


def test_create_enhanced_tool_config_survives_a_broken_parent_lookup():
    agent = make([echo])
    agent._tool_parent_map_by_thread = None
    config = agent._create_enhanced_tool_config(CONFIG, {}, "echo", "c1")
    assert config == {"configurable": {"thread_id": "t-1"}}


def test_configurable_that_is_not_a_mapping_gets_a_new_one():
    agent = make([echo])
    agent._tool_parent_map_by_thread["t-1"] = {"c1": "step_001"}
    agent._extract_thread_id_from_config = lambda config: "t-1"
    config = agent._create_enhanced_tool_config({"configurable": "odd"}, {}, "echo", "c1")
    assert config["configurable"] == {"parent_step_id": "step_001"}


@pytest.mark.parametrize(
    ("messages", "usage", "attached"),
    [
        ([ToolMessage(content="x", tool_call_id="1")], TOOL_USAGE, True),
        ([ToolMessage(content="x", tool_call_id="1")], {}, True),
        ([ToolMessage(content="x", tool_call_id="1")], None, False),
        ([ToolMessage(content="x", tool_call_id="1"), ToolMessage(content="y", tool_call_id="2")], TOOL_USAGE, False),
        ([AIMessage(content="x")], TOOL_USAGE, False),
        ([], TOOL_USAGE, False),
    ],
)
def test_add_usage_metadata_to_tool_message(messages, usage, attached):
    make()._add_usage_metadata_to_tool_message(messages, usage)
    found = [m.response_metadata.get("usage_metadata") for m in messages]
    assert found == ([usage] if attached else [None] * len(messages))


async def test_command_with_two_messages_keeps_usage_off_the_messages():
    @tool
    def multi(text: str) -> Command:
        """Two messages."""
        return Command(
            update={
                "messages": [ToolMessage(content="one", tool_call_id="m1"), ToolMessage(content="two", tool_call_id="m1")],
                "usage_metadata": TOOL_USAGE,
            }
        )

    agent = make([multi])
    call_result = await agent._run_single_tool_call(
        tool_map={"multi": multi}, tool_call={"name": "multi", "args": {"text": "x"}, "id": "m1"}, config=CONFIG,
        state={}, pending_artifacts=[],
    )
    assert [m.content for m in call_result.messages] == ["one", "two"]
    assert all("usage_metadata" not in m.response_metadata for m in call_result.messages)
    assert call_result.step_usage == TOOL_USAGE


# ---------------------------------------------------------------- output conversion


def test_command_converter():
    agent = make()
    messages, artifacts, delta = agent._process_command_tool_output(
        tool_output=Command(update={"result": 42, "artifacts": [ARTIFACT_A], "metadata": {"m": 1}}),
        tool_call=CALL, execution_time=0.5,
    )
    (message,) = messages
    assert message.content == "42" and message.tool_call_id == "c1"
    assert message.tool_calls == {"name": "echo", "args": {"text": "hi"}, "output": "42", "time": 0.5}
    assert message.response_metadata == {}
    assert artifacts == [ARTIFACT_A] and delta == {"m": 1}


@pytest.mark.parametrize(
    ("update", "contents", "artifacts"),
    [
        (None, [""], []),
        ({}, [""], []),
        ({"result": None}, ["None"], []),
        ({"messages": []}, [], []),
        ({"artifacts": {"not": "a list"}, "result": "r"}, ["r"], []),
    ],
)
def test_command_converter_edge_cases(update, contents, artifacts):
    messages, found_artifacts, delta = make()._process_command_tool_output(
        tool_output=Command(update=update), tool_call=CALL, execution_time=0.0
    )
    assert [m.content for m in messages] == contents and found_artifacts == artifacts and delta == {}


def test_command_messages_get_the_previous_step_ids():
    first = ToolMessage(content="one", tool_call_id="c1", response_metadata={"previous_step_ids": ["c", "a"]})
    second = ToolMessage(content="two", tool_call_id="c1")
    update = {"messages": [first, second], "metadata": {"previous_step_ids": ["a", "b", "a"]}}
    messages, _, delta = make()._process_command_tool_output(
        tool_output=Command(update=update), tool_call=CALL, execution_time=0.0
    )
    assert messages == [first, second]
    assert first.response_metadata["previous_step_ids"] == ["c", "a", "b"]
    assert "previous_step_ids" not in second.response_metadata
    assert delta == {"previous_step_ids": ["a", "b", "a"]}

    messages, _, _ = make()._process_command_tool_output(
        tool_output=Command(update={"result": "r", "metadata": {"previous_step_ids": []}}), tool_call=CALL,
        execution_time=0.0,
    )
    assert "previous_step_ids" not in messages[0].response_metadata


def test_simple_converter():
    messages, artifacts = make()._process_simple_tool_output(agent_result_text="", tool_call=CALL, execution_time=1.0)
    assert [m.content for m in messages] == [""] and artifacts == []


def test_legacy_converter_is_deprecated_and_leaves_the_pending_list():
    pending = [ARTIFACT_A]
    output = {"result": "ok", "artifacts": [ARTIFACT_B], "metadata": {"k": 1}}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        messages, artifacts = make()._process_legacy_tool_output(
            tool_output=output, tool_call=CALL, execution_time=0.1, pending_artifacts=pending
        )
    assert any(issubclass(w.category, DeprecationWarning) and "_process_command_tool_output" in str(w.message)
               for w in caught)
    (message,) = messages
    assert message.content == "ok" and message.response_metadata == {"k": 1}
    assert artifacts == [ARTIFACT_B] and artifacts is not pending
    assert pending == [ARTIFACT_A]


@pytest.mark.parametrize(
    ("output", "content"),
    [
        ({"a": 1}, "{'a': 1}"),
        ({"result": None}, "None"),
        ([1, 2], "[1, 2]"),
        (7, "7"),
        (None, "None"),
    ],
)
def test_legacy_converter_text_forms(output, content):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        messages, artifacts = make()._process_legacy_tool_output(
            tool_output=output, tool_call=CALL, execution_time=0.0, pending_artifacts=[]
        )
    assert messages[0].content == content and messages[0].tool_calls["output"] == content
    assert artifacts == [] and messages[0].response_metadata == {}


@pytest.mark.parametrize(
    ("output", "kind", "delta"),
    [
        ("text", "string", {}),
        (Command(update={"result": "r", "metadata": {"m": 1}}), "command", {"m": 1}),
        (Command(update={"result": "r"}), "command", {}),
        ({"result": "r", "metadata": {"previous_step_ids": ["a", "b", "a"]}}, "legacy", {"previous_step_ids": ["a", "b", "a"]}),
        ({"result": "r", "metadata": {"previous_step_ids": ("a",)}}, "legacy", {}),
        ({"result": "r", "metadata": "odd"}, "legacy", {}),
        (12, "legacy", {}),
    ],
)
def test_process_tool_output_result_dispatch(output, kind, delta):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        messages, artifacts, found = make()._process_tool_output_result(
            tool_output=output, tool_call=CALL, execution_time=0.0, pending_artifacts=[]
        )
    assert found == delta
    # A legacy dictionary's metadata is copied to its message; only a list of previous
    # step ids is merged there (and reaches the delta).
    if delta.get("previous_step_ids"):
        assert messages[0].response_metadata["previous_step_ids"] == ["a", "b"]
    elif isinstance(output, dict) and isinstance(output["metadata"], dict):
        assert messages[0].response_metadata == output["metadata"]
    else:
        assert "previous_step_ids" not in messages[0].response_metadata


def test_attach_previous_step_ids():
    agent = make()
    message = ToolMessage(content="x", tool_call_id="1", response_metadata={"previous_step_ids": ["c", "a"]})
    agent._attach_previous_step_ids_to_message([message], ["a", "b"])
    assert message.response_metadata["previous_step_ids"] == ["c", "a", "b"]
    # Failures are swallowed; what was written stays.
    agent._attach_previous_step_ids_to_message([message], [["unhashable"]])
    agent._attach_previous_step_ids_to_message([AIMessage(content="x")], ["a"])
    agent._attach_previous_step_ids_to_message([], ["a"])
    odd = ToolMessage(content="x", tool_call_id="1", response_metadata={"previous_step_ids": 5})
    agent._attach_previous_step_ids_to_message([odd], ["a"])
    assert odd.response_metadata["previous_step_ids"] == 5


@pytest.mark.parametrize(
    ("output", "text", "pending_after"),
    [
        ({"artifacts": [ARTIFACT_B], "result": "r"}, "r", [ARTIFACT_A, ARTIFACT_B]),
        ({"artifacts": "no list"}, "", [ARTIFACT_A]),
        ({"result": "r"}, "{'result': 'r'}", [ARTIFACT_A]),
        ("plain", "plain", [ARTIFACT_A]),
    ],
)
def test_handle_tool_artifacts(output, text, pending_after):
    pending = [ARTIFACT_A]
    found_text, found_pending = make()._handle_tool_artifacts(output, pending)
    assert found_text == text and found_pending is pending and pending == pending_after


# ---------------------------------------------------------------- references


@pytest.mark.parametrize(
    ("reference_result", "expected", "log"),
    [
        (Chunk(content="one"), ["one"], None),
        ([Chunk(content="a"), Chunk(content="b")], ["a", "b"], None),
        ((Chunk(content="a"),), [], ("WARNING", "Invalid reference data format from CitingTool: ")),
        (ValueError("bad"), [], ("WARNING", "Failed to extract references from CitingTool: bad")),
        (KeyError("odd"), [], ("ERROR", "Unexpected error extracting references from CitingTool: 'odd'")),
    ],
)
def test_extract_references_from_tool(records, reference_result, expected, log):
    cite = CitingTool(reference_result=reference_result)
    references = make()._extract_references_from_tool(cite, "output")
    assert [r.content for r in references] == expected
    if log:
        level, text = log
        assert any(m.startswith(text) for m in records(level))


def test_references_need_both_hooks(records):
    assert make()._extract_references_from_tool(echo, "x") == []
    no_history = CitingTool(save_output_history=False)
    assert make()._extract_references_from_tool(no_history, "x") == []
    assert records("WARNING") == [] and records("ERROR") == []


# ---------------------------------------------------------------- whole run through the graph


async def test_legacy_artifacts_enter_the_state_once():
    model = ScriptedChatModel(responses=[tool_call_message(("legacy_report", {"topic": "t"})), "done"])
    agent = make([legacy_report], model=model)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        state = (await agent.arun("go"))["full_final_state"]
    assert state["artifacts"] == [ARTIFACT_A]
    assert state["total_usage"]["input_tokens"] == 10 + 10 + TOOL_USAGE["input_tokens"]


async def test_a_tool_returning_a_number_is_converted_as_text():
    model = ScriptedChatModel(responses=[tool_call_message(("add", {"a": 20, "b": 22})), "42"])
    agent = make([add], model=model)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        state = (await agent.arun("sum"))["full_final_state"]
    tool_message = next(m for m in state["messages"] if isinstance(m, ToolMessage))
    assert tool_message.content == "42"


async def test_explode_message_content(records):
    agent = make([explode])
    outcome = await agent._execute_tool_with_management(
        tool=explode, tool_call={"name": "explode", "args": {"text": "x"}, "id": "e"}, tool_call_id="e",
        config=CONFIG, state={"messages": [HumanMessage(content="x")]},
    )
    assert outcome[0] == "Error executing tool 'explode': boom" and outcome[2] == []


async def test_references_a_command_carries_join_the_calls_references():
    carried = Chunk(content="from the sub-agent")

    @tool
    def delegate(query: str) -> Command:
        """Answer as a sub-agent would."""
        return Command(update={"result": "[Helper] done", "references": [carried, "not a chunk"]})

    agent = make([delegate])
    call_result = await agent._run_single_tool_call(
        tool_map={"delegate": delegate}, tool_call={"name": "delegate", "args": {"query": "q"}, "id": "d1"},
        config=CONFIG, state={}, pending_artifacts=[],
    )
    assert call_result.references == [carried]
    assert call_result.messages[0].content == "[Helper] done"
