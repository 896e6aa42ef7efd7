"""LangGraphReactAgent: stored tool outputs, "$tool_output.<call_id>" references and the instruction block."""

import json
import pathlib
import re
import sys
import unittest.mock as mock

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import a2a_servers  # noqa: E402
import s3_server  # noqa: E402
from langchain_core.messages import SystemMessage, ToolMessage  # noqa: E402
from langgraph.types import Command  # noqa: E402
from odd_mappings import ListItems, PlainItems, ShortItems  # noqa: E402
from react_agent_tools import FetchReport, Summarize, echo  # noqa: E402
from scripted_models import ScriptedChatModel, tool_call_message  # noqa: E402

from vesk_agents.agent import langgraph_react_agent as lra  # noqa: E402
from vesk_agents.storage.providers.object_storage import ObjectStorageProvider  # noqa: E402
from vesk_agents.utils.a2a_connector import A2AConnector  # noqa: E402
from vesk_agents.utils.langgraph.tool_output_management import (  # noqa: E402
    StoreOutputParams,
    ToolOutputConfig,
    ToolOutputManager,
    ToolReferenceError,
)

LOGGER = lra.logger.name
THREAD = "thread-7"
CONFIG = {"configurable": {"thread_id": THREAD}}


@pytest.fixture
def records(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    return lambda level: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


@pytest.fixture
def manager():
    return ToolOutputManager(ToolOutputConfig())


def make(tools=(), **kwargs):
    kwargs.setdefault("name", "analyst")
    kwargs.setdefault("model", ScriptedChatModel())
    return lra.LangGraphReactAgent(tools=list(tools), **kwargs)


def store(manager, call_id, data, thread=THREAD):
    manager.store_output(
        StoreOutputParams(call_id=call_id, tool_name="fetch_report", data=data, tool_args={}, thread_id=thread)
    )


# ---------------------------------------------------------------- whole runs


def tool_message(state, call_id):
    return next(m for m in state["messages"] if isinstance(m, ToolMessage) and m.tool_call_id == call_id)


async def test_stored_output_is_referenced_by_a_later_call_and_listed_in_the_instruction(manager):
    fetch, summarize = FetchReport(), Summarize()
    model = ScriptedChatModel(
        responses=[
            tool_call_message(("fetch_report", {"topic": "sales"}, "fetch1")),
            tool_call_message(("summarize", {"data": "$tool_output.fetch1"}, "sum1")),
            "summarised",
        ]
    )
    agent = make([fetch, summarize], model=model, instruction="Analyse.", tool_output_manager=manager)
    result = await agent.arun("report", configurable={"thread_id": THREAD})
    assert result["output"] == "summarised"
    # Only the "result" part of the dictionary output was stored, and resolved into the argument.
    assert summarize.received == ["REPORT[sales] " + "x" * 50]
    assert manager.has_outputs(THREAD)
    # The first model call had nothing stored yet; the second lists the stored output.
    first_instruction, second_instruction = (calls[0].content for calls in model.calls[:2])
    assert first_instruction == "Analyse."
    assert "<TOOL_OUTPUT_REFERENCES>" in second_instruction and "$tool_output.fetch1" in second_instruction
    # The message shows the model's own arguments, not the resolved ones.
    summary_message = tool_message(result["full_final_state"], "sum1")
    assert summary_message.tool_calls["args"] == {"data": "$tool_output.fetch1"}


@pytest.mark.parametrize("road", ["arun", "arun_a2a_stream"])
async def test_a_checkpointer_keeps_the_thread_and_its_stored_outputs_across_runs(manager, road):
    """Checkpoints hold the conversation but never the tool-output store, which still reaches the nodes."""
    from langchain_core.messages import HumanMessage
    from langgraph.checkpoint.memory import InMemorySaver

    fetch, summarize = FetchReport(), Summarize()
    model = ScriptedChatModel(responses=[
        tool_call_message(("fetch_report", {"topic": "sales"}, "fetch1")), "fetched",
        tool_call_message(("summarize", {"data": "$tool_output.fetch1"}, "sum1")), "summarised",
    ])
    checkpointer = InMemorySaver()
    agent = make([fetch, summarize], model=model, instruction="Analyse.", tool_output_manager=manager,
                 checkpointer=checkpointer)

    CALL_OF = {"fetch the report": "fetch1", "summarise it": "sum1"}

    async def run(query):
        if road == "arun":
            return (await agent.arun(query, configurable={"thread_id": THREAD}))["output"]
        events = [e async for e in agent.arun_a2a_stream(query, configurable={"thread_id": THREAD})]
        # A continued thread's earlier turns are its history, not events of this run.
        assert [e["content"] for e in events if e.get("event_type") == lra.A2AStreamEventType.FINAL_RESPONSE] \
            == [events[-1]["content"]]
        assert [e["tool_info"]["tool_calls"][0]["id"] for e in events
                if e.get("event_type") == lra.A2AStreamEventType.TOOL_CALL] == [CALL_OF[query]]
        return events[-1]["content"]

    assert await run("fetch the report") == "fetched"
    assert await run("summarise it") == "summarised"
    # The second run saw the first one's messages, and resolved the output stored by the first.
    second_call = model.calls[2]
    assert [m.content for m in second_call if isinstance(m, HumanMessage)] == ["fetch the report", "summarise it"]
    assert summarize.received[-1] == "REPORT[sales] " + "x" * 50
    assert "$tool_output.fetch1" in second_call[0].content
    saved = checkpointer.get_tuple({"configurable": {"thread_id": THREAD}}).checkpoint["channel_values"]
    assert "tool_output_manager" not in saved and len(saved["messages"]) == 8


@pytest.fixture
def storage_down():
    """Object storage on the loopback S3 server whose bucket is gone: every store fails there."""
    storage = s3_server.bucket_storage(s3_server.start())
    storage.client.remove_bucket(storage.config.bucket)
    return ToolOutputManager(ToolOutputConfig(storage_provider=ObjectStorageProvider(client=storage, prefix="t/")))


@pytest.mark.parametrize(
    "first_calls",
    [pytest.param([], id="fresh thread"),
     pytest.param([("fetch_report", {"topic": "sales"}, "fetch1")], id="its only store failed")],
)
async def test_a_reference_to_nothing_stored_never_reaches_the_tool(storage_down, records, first_calls):
    summarize = Summarize()
    model = ScriptedChatModel(responses=[
        *(tool_call_message(call) for call in first_calls),
        tool_call_message(("summarize", {"data": "$tool_output.fetch1"}, "sum1")),
        "no summary",
    ])
    agent = make([FetchReport(), summarize], model=model, tool_output_manager=storage_down)
    result = await agent.arun("report", configurable={"thread_id": THREAD})
    assert result["output"] == "no summary"
    assert summarize.received == []
    refused = tool_message(result["full_final_state"], "sum1")
    assert refused.content == (
        f"Reference error in tool 'summarize': Tool output not found for call ID: fetch1 in thread {THREAD} | "
        "Reference: $tool_output.fetch1 | Call ID: fetch1"
    )
    assert not storage_down.has_outputs()
    if first_calls:
        assert any(m.startswith("Tool output storage error for tool 'fetch_report': ") for m in records("ERROR"))


async def test_a_new_served_task_refuses_a_reference_to_an_earlier_tasks_output(manager):
    summarize = Summarize()
    model = ScriptedChatModel(responses=[
        tool_call_message(("fetch_report", {"topic": "sales"}, "c1")), "fetched",
        tool_call_message(("summarize", {"data": "$tool_output.c1"}, "s1")), "not summarised",
    ])
    agent = make([FetchReport(), summarize], model=model, tool_output_manager=manager)
    server = a2a_servers.A2AServer(agent, name="Analyst").start()
    try:
        first = await A2AConnector.asend_to_agent(server.card, "Fetch the sales report")
        assert manager.has_outputs()
        second = await A2AConnector.asend_to_agent(server.card, "Summarise it")
    finally:
        server.stop()
    assert (first["task_state"], second["task_state"]) == ("completed", "completed")
    assert "not summarised" in second["content"]
    assert summarize.received == []
    # Each task is a thread of its own: the second one holds nothing to resolve.
    refused = model.calls[3][-1]
    assert isinstance(refused, ToolMessage) and refused.tool_call_id == "s1"
    assert refused.content.startswith("Reference error in tool 'summarize': Tool output not found for call ID: c1 ")


async def test_a_bad_reference_keeps_the_tool_from_running(manager, records):
    summarize = Summarize()
    store(manager, "other", "data")
    agent = make([summarize], tool_output_manager=manager)
    call = {"name": "summarize", "args": {"data": "$tool_output.missing"}, "id": "s1"}
    output, _, references = await agent._execute_tool_with_management(
        tool=summarize, tool_call=call, tool_call_id="s1", config=CONFIG,
        state={"tool_output_manager": manager},
    )
    assert output.startswith("Reference error in tool 'summarize': Tool output not found for call ID: missing")
    assert summarize.received == [] and references == []
    assert any(m.startswith("Tool reference error: ") for m in records("ERROR"))


# ---------------------------------------------------------------- argument resolution


def test_resolution_needs_both_managers(manager):
    store(manager, "c1", "stored")
    call = {"name": "summarize", "args": {"data": "$tool_output.c1"}, "id": "x"}
    without_agent_manager = make()
    assert without_agent_manager._resolve_tool_arguments(call, {"tool_output_manager": manager}, CONFIG) is call["args"]
    with_agent_manager = make(tool_output_manager=manager)
    assert with_agent_manager._resolve_tool_arguments(call, {}, CONFIG) is call["args"]
    assert with_agent_manager._resolve_tool_arguments(call, {"tool_output_manager": manager}, CONFIG) == {
        "data": "stored"
    }


NOT_FOUND = f"Tool output not found for call ID: c1 in thread {THREAD} | Reference: $tool_output.c1 | Call ID: c1"
MALFORMED = "Invalid reference format: $tool_output.bad ref!. Expected: $tool_output.<call_id> | Reference: " \
    "$tool_output.bad ref!"


@pytest.mark.parametrize(
    ("stored", "args", "error"),
    [
        pytest.param({}, {"data": "$tool_output.c1"}, NOT_FOUND, id="fresh thread"),
        pytest.param({"elsewhere": "c1"}, {"data": "$tool_output.c1"}, NOT_FOUND, id="outputs only in another thread"),
        pytest.param({THREAD: "other"}, {"data": "$tool_output.c1"}, NOT_FOUND, id="another output in the thread"),
        pytest.param({}, {"data": ["x", {"deep": "$tool_output.c1"}]}, NOT_FOUND, id="nested, fresh thread"),
        pytest.param({}, {"data": "$tool_output.bad ref!"}, MALFORMED, id="malformed, fresh thread"),
        pytest.param({THREAD: "c1"}, {"data": "$tool_output.bad ref!"}, MALFORMED, id="malformed, stored thread"),
    ],
)
def test_a_reference_is_refused_alike_whatever_the_thread_holds(manager, stored, args, error):
    for thread, call_id in stored.items():
        store(manager, call_id, "stored", thread=thread)
    agent = make(tool_output_manager=manager)
    with pytest.raises(ToolReferenceError) as raised:
        agent._resolve_tool_arguments({"name": "summarize", "args": args, "id": "x"},
                                      {"tool_output_manager": manager}, CONFIG)
    assert str(raised.value) == error


def test_arguments_without_references_pass_in_a_fresh_thread(manager):
    agent = make(tool_output_manager=manager)
    args = {"data": "$tool_outputs", "more": [1, {"text": "see $tool_output.c1"}]}
    assert agent._resolve_tool_arguments({"name": "summarize", "args": args, "id": "x"},
                                         {"tool_output_manager": manager}, CONFIG) == args


def test_resolution_logs_the_resolved_arguments(manager, records):
    store(manager, "c1", [1, 2])
    agent = make(tool_output_manager=manager)
    call = {"name": "summarize", "args": {"data": {"nested": "$tool_output.c1"}}, "id": "x"}
    resolved = agent._resolve_tool_arguments(call, {"tool_output_manager": manager}, CONFIG)
    assert resolved == {"data": {"nested": [1, 2]}}
    assert (
        f"Resolved references for tool 'summarize' in thread '{THREAD}', Resolved args: {resolved}"
        in records("DEBUG")
    )


async def test_a_streaming_tool_receives_the_resolved_arguments(manager):
    from react_agent_tools import Countdown

    store(manager, "n", 2)
    countdown = Countdown()
    agent = make([countdown], tool_output_manager=manager)
    call = {"name": "countdown", "args": {"n": "$tool_output.n"}, "id": "cd"}
    written = []
    with mock.patch.object(lra, "get_stream_writer", lambda: written.append):
        output, _, _ = await agent._execute_tool_with_management(
            tool=countdown, tool_call=call, tool_call_id="cd", config=CONFIG,
            state={"tool_output_manager": manager},
        )
    assert countdown.calls[0]["n"] == 2
    assert output == "liftoff after 2"
    assert [event["content"] for event in written] == ["tick 0", "tick 1", "counted"]


# ---------------------------------------------------------------- automatic storage


def params(tool, output, state, call_id="c1"):
    return lra.ToolStorageParams(
        tool=tool, tool_output=output, tool_call={"name": tool.name, "args": {"topic": "t"}, "id": call_id},
        tool_call_id=call_id, resolved_args={"topic": "t"}, state=state,
    )


def test_automatic_storage_stores_and_logs(manager, records):
    agent = make([FetchReport()], tool_output_manager=manager)
    agent._handle_automatic_tool_storage(params(FetchReport(), {"result": "R"}, {"tool_output_manager": manager}),
                                         config=CONFIG)
    assert manager.get_output("c1", THREAD).data == "R"
    assert manager.get_output("c1", THREAD).agent_name == "analyst"
    assert f"Auto-stored output for tool 'fetch_report' with call_id: c1 in thread: {THREAD}" in records("DEBUG")


@pytest.mark.parametrize(
    ("case", "agent_has_manager", "state_has_manager", "output", "tool"),
    [
        ("no state manager", True, False, "x", FetchReport()),
        ("no agent manager", False, True, "x", FetchReport()),
        ("no output", True, True, None, FetchReport()),
        ("tool does not ask", True, True, "x", FetchReport(store_final_output=False)),
    ],
)
def test_automatic_storage_conditions(manager, records, case, agent_has_manager, state_has_manager, output, tool):
    agent = make(tool_output_manager=manager if agent_has_manager else None)
    state = {"tool_output_manager": manager} if state_has_manager else {}
    agent._handle_automatic_tool_storage(params(tool, output, state), config=CONFIG)
    assert not manager.has_outputs()
    assert records("DEBUG") == [] and records("WARNING") == []


@pytest.mark.parametrize("config", [None, {}, {"configurable": {}}])
def test_automatic_storage_without_a_thread_id_is_skipped(manager, records, config):
    agent = make(tool_output_manager=manager)
    agent._handle_automatic_tool_storage(params(FetchReport(), "x", {"tool_output_manager": manager}), config=config)
    assert not manager.has_outputs()
    assert records("WARNING") == [
        "Agent 'analyst': No thread_id in the run configuration, skipping automatic storage of the output of "
        "tool 'fetch_report'"
    ]


async def test_a_storage_failure_keeps_the_tool_output(manager, records, monkeypatch):
    fetch = FetchReport()
    agent = make([fetch], tool_output_manager=manager)

    def broken_store(params):
        raise OSError("disk full")

    monkeypatch.setattr(manager, "store_output", broken_store)
    output, _, _ = await agent._execute_tool_with_management(
        tool=fetch, tool_call={"name": "fetch_report", "args": {"topic": "t"}, "id": "f"}, tool_call_id="f",
        config=CONFIG, state={"tool_output_manager": manager},
    )
    assert output == {"result": "REPORT[t] " + "x" * 50, "extra": 1}
    assert "Tool output storage error for tool 'fetch_report': disk full" in records("ERROR")


@pytest.mark.parametrize(
    ("output", "data"),
    [
        (Command(update={"result": "r", "other": 1}), "r"),
        (Command(update={"other": 1}), {"other": 1}),
        (Command(update=None), {}),
        ("text", "text"),
        ({"result": None, "x": 1}, None),
        ({"x": 1}, {"x": 1}),
        (12, "12"),
    ],
)
def test_extract_storable_data(output, data):
    assert make()._extract_storable_data(output) == data


# ---------------------------------------------------------------- thread id


def test_thread_id_from_config():
    agent = make()
    assert agent._extract_thread_id_from_config({"configurable": {"thread_id": 42}}) == "42"
    other = make(thread_id_key="conversation")
    assert other._extract_thread_id_from_config({"configurable": {"conversation": "c", "thread_id": "t"}}) == "c"
    empty_key = make(thread_id_key="")
    assert empty_key._extract_thread_id_from_config({"configurable": {"thread_id": "t"}}) == "t"
    with pytest.raises(KeyError):
        agent._extract_thread_id_from_config({"configurable": {}})


@pytest.mark.parametrize("config", [None, {}])
def test_thread_id_without_config_is_new_each_time(records, config):
    agent = make()
    first = agent._extract_thread_id_from_config(config)
    second = agent._extract_thread_id_from_config(config)
    assert first != second
    assert re.fullmatch(r"[0-9a-f-]{36}", first)
    assert records("WARNING") == [
        f"Agent 'analyst': No config provided, generated new thread_id: {first}",
        f"Agent 'analyst': No config provided, generated new thread_id: {second}",
    ]


# ---------------------------------------------------------------- instruction block


def test_instruction_without_managers_is_unchanged_and_looks_up_no_thread(manager, records):
    agent = make()
    assert agent._build_tool_output_aware_instruction("Base.", {"tool_output_manager": manager}, None) == "Base."
    with_manager = make(tool_output_manager=manager)
    assert with_manager._build_tool_output_aware_instruction("Base.", {}, None) == "Base."
    assert records("WARNING") == []


def test_instruction_with_an_empty_thread_is_unchanged(manager):
    agent = make(tool_output_manager=manager)
    assert agent._build_tool_output_aware_instruction("Base.", {"tool_output_manager": manager}, CONFIG) == "Base."


BLOCK_LINES = [
    "",
    "{indent}Base.",
    "",
    "{indent}<TOOL_OUTPUT_REFERENCES>",
    "",
    "{indent}# Goal",
    '{indent}- Use the most relevant stored tool output via "$tool_output.<call_id>" to avoid copying large data.',
    "",
    "{indent}# Usage",
    '{indent}- Syntax: "$tool_output.<call_id>" in any tool argument; returns the full stored output.',
    "{indent}- IDs: Use only those listed below; do not invent or modify.",
    "{indent}- Selection: Pick the most relevant (usually most recent).",
    "{indent}- Don\u2019ts: Don\u2019t paste raw output or expand references.",
    "{indent}- Errors: Invalid/missing IDs fail\u2014ask for the correct call_id or run the prerequisite tool.",
    "",
    "{indent}# Example",
    '{indent}- tool_name.run(tool_argument="$tool_output.abc123")',
    "",
    "{indent}# User Output Schema",
    '{indent}- "reference": "$tool_output.<call_id>", "tool": "<tool_name>", "agent": "<agent_name>", '
    '"data_preview": "<truncated preview>"',
    "",
    "{indent}Available Outputs",
    "{summary}",
    "{indent}</TOOL_OUTPUT_REFERENCES>",
    "",
]


def test_instruction_block_with_a_multi_line_summary_keeps_the_indent(manager):
    store(manager, "c1", "stored")
    agent = make(tool_output_manager=manager)
    summary = manager.generate_summary(THREAD, max_entries=10)
    assert "\n" in summary and json.loads(summary)[0]["reference"] == "$tool_output.c1"
    text = agent._build_tool_output_aware_instruction("Base.", {"tool_output_manager": manager}, CONFIG)
    # The summary's closing bracket has no indent, so no margin is removed: the template lines
    # keep their eight blanks and the summary's further lines stand as they are.
    indent = " " * 8
    assert text == "\n".join(BLOCK_LINES).format(indent=indent, summary=indent + summary)
    assert text.startswith("\n") and text.endswith("</TOOL_OUTPUT_REFERENCES>\n")


def test_instruction_block_with_a_one_line_summary_loses_the_indent(manager, monkeypatch):
    store(manager, "c1", "stored")
    agent = make(tool_output_manager=manager)
    monkeypatch.setattr(manager, "generate_summary", lambda max_entries, thread_id: '[{"reference": "r"}]')
    text = agent._build_tool_output_aware_instruction("Base.", {"tool_output_manager": manager}, CONFIG)
    assert text == "\n".join(BLOCK_LINES).format(indent="", summary='[{"reference": "r"}]')


async def test_instruction_block_reaches_the_model(manager):
    store(manager, "c1", "stored")
    model = ScriptedChatModel(responses=["ok"])
    agent = make([echo], model=model, instruction="Base.", tool_output_manager=manager)
    await agent.arun("q", configurable={"thread_id": THREAD})
    system = model.calls[0][0]
    assert isinstance(system, SystemMessage) and "$tool_output.c1" in system.content


# ---------------------------------------------------------------- mappings of the model's own kind


@pytest.mark.parametrize("with_manager", [True, False], ids=["with a tool-output manager", "without one"])
@pytest.mark.parametrize(
    ("args", "received"),
    [(ListItems({"data": "$tool_output.fetch1"}), "REPORT"), (PlainItems({"data": "$tool_output.fetch1"}), "REPORT"),
     (ShortItems({"data": "$tool_output.fetch1"}), None)],
    ids=["items of lists", "a plain subclass", "items of 1-tuples"],
)
async def test_tool_arguments_of_a_dict_subclass_are_answered(manager, with_manager, args, received):
    summarize = Summarize()
    # The message's validation makes a plain dict of the arguments; a model's own message may
    # hold the mapping it made.
    asking = tool_call_message(("summarize", {}, "sum1"))
    asking.tool_calls[0]["args"] = args
    model = ScriptedChatModel(responses=[
        tool_call_message(("fetch_report", {"topic": "sales"}, "fetch1")), asking, "answered",
    ])
    managed = {"tool_output_manager": manager} if with_manager else {}
    agent = make([FetchReport(), summarize], model=model, **managed)
    result = await agent.arun("report", configurable={"thread_id": THREAD})
    assert result["output"] == "answered"
    answer = tool_message(result["full_final_state"], "sum1").content
    if not with_manager:  # the tool reads the arguments as LangChain hands them over
        assert summarize.received and summarize.received[0] == "$tool_output.fetch1"
    elif received is None:  # an item that is no pair: the interpreter's unpacking error, as the tool's error
        assert summarize.received == []
        assert "not enough values to unpack (expected 2, got 1)" in answer
    else:
        assert summarize.received[0].startswith("REPORT[sales]")
