"""The operations behind BaseLangGraphAgent.arun_a2a_stream, one by one: the event
builders, step ids and links, snapshot processing, the thread context and the completion
steps, and where they stand in the class."""

import asyncio
import contextvars
import inspect
import logging
import pathlib
import re
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from event_stream_agents import ToolLoopAgent, artifact_of  # noqa: E402
from langchain_core.messages import AIMessage, HumanMessage, SystemMessage, ToolMessage  # noqa: E402
from langgraph_agents import RecordingMemory  # noqa: E402
from scripted_models import ScriptedChatModel  # noqa: E402

from vesk_agents.agent import base_langgraph_agent as bla  # noqa: E402
from vesk_agents.agent.base_langgraph_agent import BaseLangGraphAgent  # noqa: E402
from vesk_agents.types import A2AStreamEventType as T  # noqa: E402

LOGGER = bla.logger.name
NO_OUTPUT = "Error: Could not extract output from agent's final state."
STP = re.compile(r"^stp_[0-9a-f]{8}$")

EVENT_STREAM_OPERATIONS = [
    "arun_a2a_stream", "_get_tool_processing_content", "_parse_a2a_stream_message",
    "_link_tool_call_to_previous_status", "_register_tool_call_parent_steps", "_create_tool_call_event",
    "_get_sub_agent_previous_steps", "_determine_previous_step_ids", "_record_tool_completion",
    "_create_tool_result_event", "_create_ai_message_event", "_is_final_response",
    "_build_metadata_for_final_response", "_get_previous_step_ids", "_filter_step_ids_by_mode",
    "_process_artifacts", "_process_a2a_stream_item", "_enhance_event_with_context", "_merge_previous_step_ids",
    "_merge_event_metadata", "_attach_pending_artifacts", "_attach_references_to_final_event",
    "_setup_thread_context", "_cleanup_thread_context", "_handle_stream_item", "_arun_a2a_stream",
    "_initialize_streaming_context", "_handle_streaming_process", "_create_initial_status_event",
    "_process_streaming_items", "_capture_final_content_if_needed", "_persist_memory_if_needed",
    "_ensure_final_completion", "_handle_streaming_error", "_create_completion_event", "_extract_tool_name_prefix",
    "_generate_tool_call_step_id", "_generate_tool_result_step_id", "_generate_meaningful_step_id",
    "_create_a2a_event", "_create_tool_streaming_event",
]
STREAMS = {"arun_a2a_stream", "_arun_a2a_stream", "_handle_streaming_process", "_process_streaming_items",
           "_ensure_final_completion", "_handle_streaming_error"}


@pytest.fixture
def agent():
    return ToolLoopAgent(name="parts", instruction="x", model=ScriptedChatModel())


@pytest.fixture
def thread(agent):
    """Runs the test inside a set-up thread context "t" (in a context of its own)."""
    ctx = contextvars.copy_context()
    thread_id, token = ctx.run(agent._setup_thread_context, {"configurable": {"thread_id": "t"}})
    assert thread_id == "t"
    return lambda f, *args, **kwargs: ctx.run(f, *args, **kwargs)


@pytest.fixture
def warnings(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    return lambda level="WARNING": [r for r in caplog.records if r.name == LOGGER and r.levelname == level]


def tool_message(call_id="c1", record=None, **response_metadata):
    """A tool result message, with the tool node's record of the call when given."""
    extra = {} if record is None else {"tool_calls": record}
    return ToolMessage(content="out", tool_call_id=call_id, response_metadata=response_metadata, **extra)


# ---------------------------------------------------------------- the class


def test_event_stream_operations_stand_in_definition_order():
    names = list(vars(BaseLangGraphAgent))
    start = names.index("arun_a2a_stream")
    assert names[start:start + len(EVENT_STREAM_OPERATIONS)] == EVENT_STREAM_OPERATIONS
    assert names.index("_process_langgraph_event") < names.index("_should_yield_a2a_event") < names.index(
        "_stream_with_langgraph")
    assert names.index("_register_mcp_tools") == start - 1
    for name in EVENT_STREAM_OPERATIONS + ["_should_yield_a2a_event"]:
        function = vars(BaseLangGraphAgent)[name]
        assert inspect.isasyncgenfunction(function) is (name in STREAMS), name
        assert not inspect.iscoroutinefunction(function), name


def test_signatures_follow_the_operations_table():
    sig = inspect.signature(BaseLangGraphAgent._create_a2a_event)
    assert list(sig.parameters) == ["self", "event_type", "content", "metadata", "tool_info",
                                    "thinking_and_activity_info", "is_final", "artifacts", "references",
                                    "step_usage", "total_usage"]
    assert [p.default for p in list(sig.parameters.values())[3:]] == [None, None, None, False, None, None, None, None]
    assert str(inspect.signature(BaseLangGraphAgent.arun_a2a_stream)).startswith("(self, query: str, **kwargs")
    assert list(inspect.signature(BaseLangGraphAgent._generate_meaningful_step_id).parameters) == [
        "self", "event_type", "tool_info"]


def test_streaming_context_record_gets_containers_of_its_own():
    required = dict(original_query="q", augmented_query="q", graph_input={}, config={}, memory_user_id=None,
                    current_thread_id=None, token=None)
    first, second = bla._StreamingContext(**required), bla._StreamingContext(**required)
    assert (first.pending_artifacts, first.seen_artifact_hashes, first.final_state) == ([], set(), {})
    assert first.pending_artifacts is not second.pending_artifacts
    assert first.seen_artifact_hashes is not second.seen_artifact_hashes and first.final_state is not second.final_state
    assert (first.processed_message_count, first.final_event_yielded, first.saved_memory,
            first.last_final_content) == (0, False, False, None)
    mine = []
    assert bla._StreamingContext(**required, pending_artifacts=mine).pending_artifacts is mine


# ---------------------------------------------------------------- the event filter


@pytest.mark.parametrize(
    ("event", "shown"),
    [
        ({"event_type": T.STATUS_UPDATE, "content": "   "}, False),
        ({"event_type": T.STATUS_UPDATE}, False),
        ({"event_type": T.STATUS_UPDATE, "content": "x"}, True),
        ({"event_type": "status_update", "content": " "}, True),
        ({"event_type": None, "content": ""}, True),
        ({}, True),
        *[({"event_type": member, "content": ""}, True) for member in T if member is not T.STATUS_UPDATE],
    ],
)
def test_only_blank_status_updates_are_held_back(agent, event, shown):
    assert agent._should_yield_a2a_event(event) is shown


# ---------------------------------------------------------------- event builders


def test_create_a2a_event_fills_missing_metadata_and_keeps_given(agent, thread):
    given = {"step_id": "mine", "previous_step_ids": None, "extra": 1}
    artifacts = [artifact_of("x")]
    event = thread(agent._create_a2a_event, event_type=T.ERROR, content="c", metadata=given,
                   thinking_and_activity_info={}, artifacts=artifacts)
    assert event == {"event_type": T.ERROR, "content": "c",
                     "metadata": {"step_id": "mine", "previous_step_ids": None, "extra": 1, "agent_name": "parts"},
                     "tool_info": None, "is_final": False, "artifacts": artifacts, "references": None,
                     "step_usage": None, "total_usage": None, "thinking_and_activity_info": {}}
    assert event["artifacts"] is artifacts and given == {"step_id": "mine", "previous_step_ids": None, "extra": 1}
    # A given step id takes no number; the next event is the thread's first.
    assert thread(agent._create_a2a_event, event_type=T.ERROR, content="c", metadata="not a dict")["metadata"] == {
        "agent_name": "parts", "step_id": "error_001", "previous_step_ids": []}


@pytest.mark.parametrize(
    ("message", "expected"),
    [
        (AIMessage(content="text too", tool_calls=[{"name": "a", "args": {}, "id": "1"}]), "tool_call"),
        (AIMessage(content=""), None),
        (HumanMessage(content="hi"), None),
        (SystemMessage(content="sys"), None),
        (AIMessage(content="done", response_metadata={"finish_reason": "stop"}), "final_response"),
        (AIMessage(content="more", response_metadata={"finish_reason": "length"}), "content_chunk"),
        (AIMessage(content="more", response_metadata={"model": "m"}), "content_chunk"),
        (AIMessage(content="more"), "content_chunk"),
        (ToolMessage(content="out", tool_call_id="1"), "tool_result"),
    ],
)
def test_parse_a2a_stream_message(agent, message, expected):
    event, is_final = agent._parse_a2a_stream_message(message)
    assert (event and event["event_type"].value) == expected
    assert is_final is (expected == "final_response")
    if event is not None:
        assert event["is_final"] is is_final and event["content"] == (
            message.content if expected in ("final_response", "content_chunk") else event["content"])


@pytest.mark.parametrize(
    ("names", "text"),
    [
        (["search", "search", "delegate_to_weather"], "Processing with sub-agents: search, delegate_to_weather"),
        (["delegate_today"], "Processing with sub-agents: delegate_today"),
        (["a", "b", "a"], "Processing with tools: a, b"),
        ([], "Processing with tools: "),
    ],
)
def test_tool_processing_content(agent, names, text):
    assert agent._get_tool_processing_content(names) == text


def test_tool_call_event_details(agent):
    message = AIMessage(content="", tool_calls=[{"name": "search", "args": {"q": 1}, "id": None},
                                                {"name": "search", "args": {}, "id": "2"},
                                                {"name": "delegate_to_weather", "args": {}, "id": "3"}])
    event = agent._create_tool_call_event(message)
    assert event["content"] == "Processing with sub-agents: search, delegate_to_weather"
    assert event["tool_info"]["tool_calls"][0] == {"id": None, "name": "search", "args": {"q": 1}}
    assert len(event["tool_info"]["tool_calls"]) == 3 and event["tool_info"]["status"] == "running"
    assert STP.match(event["metadata"]["step_id"])  # no thread: nothing numbered, linked or recorded
    assert event["metadata"]["previous_step_ids"] == [] and agent._tool_parent_map_by_thread == {}


def test_tool_result_event_without_record(agent):
    event = agent._create_tool_result_event(ToolMessage(content="plain", tool_call_id="x"))
    assert event["content"] == "Processing with tools: unknown"
    assert event["tool_info"] == {"id": "x", "name": "unknown", "args": {}, "output": "plain", "execution_time": None}
    assert event["metadata"]["time"] is None and event["step_usage"] is None
    delegated = agent._create_tool_result_event(
        tool_message(record={"name": "delegate_to_x", "args": {}, "output": "o", "time": 0.5},
                     usage_metadata={"total_tokens": 3}))
    assert delegated["content"] == "Processing with sub-agents: delegate_to_x"
    assert delegated["step_usage"] == {"total_tokens": 3} and delegated["metadata"]["time"] == 0.5


def test_final_response_links_fail_softly(agent, thread, warnings):
    def broken():
        raise KeyError("no links")

    agent._get_previous_step_ids = broken
    assert thread(agent._build_metadata_for_final_response, True) == {}
    (record,) = warnings()
    assert record.getMessage() == "Attaching previous_step_ids to final response failed: 'no links'"
    assert record.exc_info is not None
    assert agent._build_metadata_for_final_response(False) == {}


@pytest.mark.parametrize(
    ("chunk", "written"),
    [
        ({"event_type": "tool_result", "content": "r"}, (T.TOOL_RESULT, "r")),
        ({"event_type": T.TOOL_CALL}, (T.TOOL_CALL, "Processing with tools: delegate_to_x")),
        ({"event_type": "tool_call", "content": None, "is_final": True, "artifacts": [1]}, (T.TOOL_CALL, None)),
        *[({"event_type": kind}, None) for kind in ("status_update", "content_chunk", "final_response", "error",
                                                     T.STATUS_UPDATE, T.ERROR, "nonsense", 3)],
        ({"content": "no type"}, None),
    ],
)
def test_create_tool_streaming_event(agent, chunk, written, warnings):
    out = []
    assert agent._create_tool_streaming_event(chunk, out.append, "delegate_to_x") is None
    if written is None:
        assert out == [] and warnings("WARNING") == [] and warnings("INFO") == []
    else:
        (event,) = out
        assert (event["event_type"], event["content"]) == written
        assert event["is_final"] is False and event["artifacts"] is None


# ---------------------------------------------------------------- step ids


@pytest.mark.parametrize(
    ("name", "prefix"),
    [("get_weather", "get"), ("weather_tool", "weat"), ("chart_generator_tool", "char"), ("tool_calculator", "tool"),
     ("Calculator", "Calc"), ("WebSearch", "WebS"), ("delegate_to_ResearchAgent", "rese"),
     ("delegate_to_math_helper", "math"), ("delegate_to_Agent", ""), ("_private_tool", ""), ("ab", "ab"),
     ("forecast_tool", "fore"), ("Ünïcode_x", "Ünïc")],
)
def test_tool_name_prefix(agent, name, prefix):
    assert agent._extract_tool_name_prefix(name) == prefix


def test_step_ids_are_numbered_per_thread(agent, thread):
    def ids(*calls):
        return [thread(agent._generate_meaningful_step_id, *call) for call in calls]

    assert ids((T.STATUS_UPDATE,), (T.CONTENT_CHUNK,), (T.FINAL_RESPONSE,), (T.ERROR,),
               (T.TOOL_CALL, None), (T.TOOL_CALL, {"tool_calls": []}), (T.TOOL_CALL, {"tool_calls": [{"args": {}}]}),
               (T.TOOL_CALL, {"tool_calls": [{"name": "search"}] * 3}),
               (T.TOOL_CALL, {"tool_calls": [{"name": "get_weather"}, {"name": "delegate_to_ResearchAgent"}]}),
               (T.TOOL_RESULT, None), (T.TOOL_RESULT, {"name": "web_search"})) == [
        "status_update_001", "content_002", "final_003", "error_004", "tool_start_005", "tool_start_006",
        "unkn_start_007", "searse_parent_008", "getres_parent_009", "tool_done_010", "web_done_011"]
    # Failures give a random id but keep the number taken.
    assert STP.match(thread(agent._generate_meaningful_step_id, T.TOOL_RESULT, {"name": 5}))
    assert STP.match(thread(agent._generate_meaningful_step_id, "status_update"))
    assert thread(agent._generate_meaningful_step_id, T.ERROR) == "error_014"
    counters = thread(bla._STEP_COUNTER_CVAR.get)
    counters["t"] = 998
    assert ids((T.ERROR,), (T.ERROR,)) == ["error_999", "error_1000"]


def test_step_ids_without_thread_are_random(agent):
    ids = {agent._generate_meaningful_step_id(T.STATUS_UPDATE) for _ in range(20)}
    assert len(ids) == 20 and all(STP.match(i) for i in ids)
    assert bla._STEP_COUNTER_CVAR.get() is None
    assert agent._get_previous_step_ids() is None


@pytest.mark.parametrize(
    ("mode", "expected"), [("parallel", ["a", "b", "c"]), ("sequential", ["c"]), ("", ["a", "b", "c"])]
)
def test_links_follow_the_operation_mode(agent, thread, mode, expected):
    def run():
        bla._OPERATION_MODE_CVAR.set(mode)
        agent._completed_tool_steps_by_thread["t"] = ["a", "b", "c"]
        event = {"metadata": {"previous_step_ids": []}}
        agent._link_tool_call_to_previous_status(event)
        return event["metadata"]["previous_step_ids"], agent._get_previous_step_ids()

    links, final_links = thread(run)
    assert links == expected and final_links == expected
    assert links is not agent._completed_tool_steps_by_thread["t"]


async def test_the_operation_mode_belongs_to_the_context(agent):
    async def other():
        agent.set_operation_mode("sequential")
        return bla._OPERATION_MODE_CVAR.get()

    assert await asyncio.create_task(other()) == "sequential"
    assert bla._OPERATION_MODE_CVAR.get() == "parallel"


def test_sub_agent_steps_of_a_tool_result(agent, thread):
    def run():
        message = tool_message("c9", previous_step_ids=["final_007", 3, None, ""])
        event = {"metadata": {"step_id": "x_done_002"}}
        sub = agent._get_sub_agent_previous_steps(message)
        links = agent._determine_previous_step_ids(message, sub)
        agent._record_tool_completion(message, event)
        agent._record_tool_completion(message, event)
        return sub, links

    sub, links = thread(run)
    assert sub == ["final_007", "3", ""] and links == ["final_007", "3", ""]
    assert agent._completed_tool_steps_by_thread["t"] == ["x_done_002"]
    assert agent._coordinator_completed_tool_steps_by_thread["t"] == ["x_done_002", "final_007", "3"]


@pytest.mark.parametrize("reported", [[], ("final_1",), "final_1", None])
def test_a_tool_result_without_sub_agent_steps_follows_its_call(agent, thread, reported):
    def run():
        agent._tool_parent_map_by_thread["t"]["c1"] = "get_start_002"
        message = tool_message("c1", **({} if reported is None else {"previous_step_ids": reported}))
        sub = agent._get_sub_agent_previous_steps(message)
        return sub, agent._determine_previous_step_ids(message, sub), agent._determine_previous_step_ids(
            tool_message("unknown"), None)

    assert thread(run) == (None, ["get_start_002"], [])


def test_registering_parent_steps(agent, thread, warnings):
    def run():
        agent._register_tool_call_parent_steps({"metadata": {"step_id": "p_001"}},
                                               [{"id": 7}, {"id": ""}, {"id": None}, {"id": "b"}])
        agent._register_tool_call_parent_steps({}, [{"id": "lost"}])

    thread(run)
    assert agent._tool_parent_map_by_thread["t"] == {"7": "p_001", "b": "p_001"}
    assert [r.getMessage() for r in warnings()] == ["Registering tool call parent steps failed: 'metadata'"]


@pytest.mark.parametrize(
    ("operation", "args", "text", "result"),
    [
        ("_link_tool_call_to_previous_status", ({"metadata": {}},), "Failed linking tool call to previous step", None),
        ("_record_tool_completion", (tool_message(), {"metadata": {"step_id": "s"}}),
         "Recording tool completion failed", None),
        ("_determine_previous_step_ids", (tool_message(), None), "Determining previous step IDs failed", []),
    ],
)
def test_bookkeeping_failures_are_warnings(agent, thread, warnings, operation, args, text, result):
    agent._completed_tool_steps_by_thread = None
    agent._tool_parent_map_by_thread = None
    assert thread(getattr(agent, operation), *args) == result
    (record,) = warnings()
    assert record.getMessage().startswith(text + ": ") and record.exc_info is not None


# ---------------------------------------------------------------- snapshot processing


def test_snapshot_without_messages_still_collects_artifacts(agent):
    pending, seen = [], set()
    art = artifact_of("a")
    same = dict(art, artifact_type="other", description="d", metadata={"x": 1})
    unnamed, empty_name = {"data": "z"}, {"data": "z", "name": ""}
    assert agent._process_a2a_stream_item({"artifacts": [art, same, unnamed, empty_name]}, pending, seen, 4) == (
        [], False, 4)
    assert pending == [art, unnamed] and pending[0] is art and len(seen) == 2
    agent._process_a2a_stream_item({"artifacts": [art], "messages": []}, pending, seen, 4)
    assert pending == [art, unnamed]


def test_only_new_messages_are_parsed_and_the_count_follows_the_list(agent):
    final = AIMessage(content="done", response_metadata={"finish_reason": "stop"})
    messages = [HumanMessage(content="q"), AIMessage(content="chunk"), final]
    events, is_final, count = agent._process_a2a_stream_item({"messages": messages}, [], set(), 1)
    assert [e["content"] for e in events] == ["chunk", "done"] and is_final is True and count == 3
    assert agent._process_a2a_stream_item({"messages": messages[:2]}, [], set(), 3) == ([], False, 2)


def test_the_final_flag_follows_the_parser_even_for_held_back_events(agent):
    agent._should_yield_a2a_event = lambda event: False
    final = AIMessage(content="done", response_metadata={"finish_reason": "stop"})
    pending = [artifact_of("a")]
    assert agent._process_a2a_stream_item({"messages": [final]}, pending, set(), 0) == ([], True, 1)
    assert pending == [artifact_of("a")]


def test_references_and_usage_only_on_final_events(agent):
    refs, total = ["ref"], {"total_tokens": 9}
    final = AIMessage(content="b", response_metadata={"finish_reason": "stop"})
    snapshot = {"messages": [AIMessage(content="a"), final],
                "references": refs, "total_usage": total, "artifacts": [artifact_of("x")]}
    events, _, _ = agent._process_a2a_stream_item(snapshot, [], set(), 0)
    chunk, final = events
    assert (chunk["references"], chunk["total_usage"], chunk["artifacts"]) == (None, None, [artifact_of("x")])
    assert final["references"] is refs and final["total_usage"] is total and final["artifacts"] is None
    bare, _, _ = agent._process_a2a_stream_item({"messages": snapshot["messages"], "references": []}, [], set(), 1)
    assert bare[0]["references"] is None and bare[0]["total_usage"] is None


@pytest.mark.parametrize(
    ("state", "event", "expected"),
    [
        ({"a": 0, "b": 2, "previous_step_ids": ["y", "x"]}, {"a": 1, "previous_step_ids": ["x"]},
         {"a": 1, "b": 2, "previous_step_ids": ["x", "y"]}),
        ({}, {"previous_step_ids": []}, {"previous_step_ids": []}),
        ({"previous_step_ids": [None, "s", "e"]}, {"previous_step_ids": ["e", None, "e"]},
         {"previous_step_ids": ["e", "s"]}),
        ({"previous_step_ids": ("t",)}, {"previous_step_ids": ["e"]}, {"previous_step_ids": ["e"]}),
        ({"previous_step_ids": ("t",)}, {"previous_step_ids": "e"}, {"previous_step_ids": "e"}),
    ],
)
def test_merge_event_metadata(agent, state, event, expected):
    data = {"metadata": event}
    agent._merge_event_metadata(data, {"metadata": state})
    assert data["metadata"] == expected and list(data["metadata"]) == list(expected)


def test_merge_event_metadata_without_state_metadata(agent):
    own = {"step_id": "s", "previous_step_ids": ("not", "a list")}
    data = {"metadata": own}
    agent._merge_event_metadata(data, {})
    assert data["metadata"] == {"step_id": "s", "previous_step_ids": []} and data["metadata"] is not own
    agent._merge_event_metadata(data, {"metadata": None})
    assert data["metadata"] == {"step_id": "s", "previous_step_ids": []}
    kept = data["metadata"]
    agent._merge_event_metadata(data, {"metadata": None})
    assert data["metadata"] is kept


@pytest.mark.parametrize(
    ("state", "event", "merged"),
    [(None, None, None), ("a", ("b",), None), (None, ["x"], ["x"]), (["s"], "e", ["s"]), ([1, "1"], [1], [1, "1"])],
)
def test_merge_previous_step_ids(agent, state, event, merged):
    assert agent._merge_previous_step_ids(state, event) == merged


def test_a_failing_snapshot_puts_taken_artifacts_back(agent):
    calls = []

    def failing_filter(event):
        calls.append(event["content"])
        if len(calls) == 2:
            raise RuntimeError("filter broke")
        return True

    agent._should_yield_a2a_event = failing_filter
    pending = []
    snapshot = {"messages": [AIMessage(content="one"), AIMessage(content="two")], "artifacts": [artifact_of("a")]}
    with pytest.raises(RuntimeError, match="filter broke"):
        agent._process_a2a_stream_item(snapshot, pending, set(), 0)
    assert pending == [artifact_of("a")]


# ---------------------------------------------------------------- thread context


@pytest.mark.parametrize("config", [{}, {"configurable": {}}, {"configurable": {"thread_id": ""}},
                                    {"configurable": None}, "not a dict"])
def test_set_up_without_thread_id_touches_nothing(agent, config):
    def run():
        assert agent._setup_thread_context(config) == (None, None)
        agent._cleanup_thread_context(None, None)
        return bla._THREAD_ID_CVAR.get(), bla._STEP_COUNTER_CVAR.get()

    assert contextvars.copy_context().run(run) == (None, None)
    assert agent._tool_parent_map_by_thread == {} and agent._completed_tool_steps_by_thread == {}


def test_set_up_uses_the_agents_thread_id_key(agent):
    agent.thread_id_key = "conversation"
    ctx = contextvars.copy_context()
    assert ctx.run(agent._setup_thread_context, {"configurable": {"conversation": 42, "thread_id": "no"}})[0] == "42"
    agent.thread_id_key = None
    assert ctx.run(agent._setup_thread_context, {"configurable": {"thread_id": "yes"}})[0] == "yes"


def test_nested_set_up_continues_the_counter_and_leaves_it_to_the_outer_stream(agent):
    helper = ToolLoopAgent(name="helper", instruction="x", model=ScriptedChatModel())

    def run():
        outer = agent._setup_thread_context({"configurable": {"thread_id": "t"}})
        bla._STEP_COUNTER_CVAR.get()["t"] = 5
        agent._coordinator_completed_tool_steps_by_thread["t"] = ["outer_done"]
        inner_ctx = contextvars.copy_context()

        def nested():
            inner = helper._setup_thread_context({"configurable": {"thread_id": "t"}})
            assert helper._generate_meaningful_step_id(T.ERROR) == "error_006"
            helper._coordinator_completed_tool_steps_by_thread["t"] = ["inner_done"]
            helper._cleanup_thread_context(*inner)
            return dict(bla._STEP_COUNTER_CVAR.get())

        assert inner_ctx.run(nested) == {"t": 6}
        # The outer stream goes on after the nested one's numbers.
        assert agent._generate_meaningful_step_id(T.ERROR) == "error_007"
        assert helper._coordinator_completed_tool_steps_by_thread == {}
        assert agent._coordinator_completed_tool_steps_by_thread == {"t": ["outer_done"]}
        agent._cleanup_thread_context(*outer)
        return dict(bla._STEP_COUNTER_CVAR.get()), bla._THREAD_ID_CVAR.get()

    assert contextvars.copy_context().run(run) == ({}, None)
    assert agent._coordinator_completed_tool_steps_by_thread == {}


def test_set_up_keeps_an_existing_counter(agent):
    def run():
        bla._STEP_COUNTER_CVAR.set({"t": 41})
        agent._setup_thread_context({"configurable": {"thread_id": "t"}})
        return agent._generate_meaningful_step_id(T.ERROR)

    assert contextvars.copy_context().run(run) == "error_042"


def test_clean_up_from_another_context_skips_the_reset(agent, warnings):
    ctx = contextvars.copy_context()
    thread_id, token = ctx.run(agent._setup_thread_context, {"configurable": {"thread_id": "t"}})
    agent._last_status_step_id_by_thread["t"] = "status_update_001"
    contextvars.copy_context().run(agent._cleanup_thread_context, thread_id, token)
    assert agent._last_status_step_id_by_thread == {} and agent._tool_parent_map_by_thread == {}
    (record,) = warnings("DEBUG")
    assert record.getMessage().startswith("Context variable token from different context, skipping reset: ")
    assert ctx.run(bla._THREAD_ID_CVAR.get) == "t"


# ---------------------------------------------------------------- completion and memory


def context_of(agent, **fields):
    record = bla._StreamingContext(original_query="Q", augmented_query="Q", graph_input={}, config={},
                                   memory_user_id=None, current_thread_id=None, token=None)
    for key, value in fields.items():
        setattr(record, key, value)
    return record


@pytest.mark.parametrize(
    ("content", "saved"),
    [("answer", True), ("", False), ("   ", True), ([{"type": "text", "text": "x"}], False)],
)
def test_early_capture(agent, content, saved):
    agent.memory = RecordingMemory()
    record = context_of(agent)
    agent._capture_final_content_if_needed(record, {"event_type": T.FINAL_RESPONSE, "content": content})
    assert record.last_final_content == content and record.saved_memory is saved
    assert len(agent.memory.saves) == int(saved)
    agent._capture_final_content_if_needed(record, {"event_type": "final_response", "content": "other"})
    agent._capture_final_content_if_needed(record, "not a dict")
    assert record.last_final_content == content


def test_persistence_after_the_stream(agent, warnings):
    agent.memory = RecordingMemory()
    # The captured text wins, even when empty: the final state is not consulted.
    record = context_of(agent, last_final_content="", final_state={"messages": [AIMessage(content="state")]})
    agent._persist_memory_if_needed(record)
    assert agent.memory.saves == [] and record.saved_memory is False
    record = context_of(agent, final_state={})
    agent._persist_memory_if_needed(record)
    assert agent.memory.saves == [] and record.saved_memory is False  # no reply to remember
    record = context_of(agent, final_state={"messages": [AIMessage(content="state")]}, memory_user_id="u")
    agent._persist_memory_if_needed(record)
    assert agent.memory.saves == [{"user_text": "Q", "ai_text": "state", "user_id": "u"}] and record.saved_memory
    assert [r.getMessage() for r in warnings("INFO") if "persisting" in r.getMessage()] == [
        "Agent 'parts': A2A persisting memory after stream (len=5) for user_id='u'"]


def test_persistence_without_memory_marks_the_exchange_saved(agent):
    record = context_of(agent, last_final_content="text")
    agent._persist_memory_if_needed(record)
    assert record.saved_memory is True


async def test_completion_yields_nothing_after_a_final_event(agent):
    assert [e async for e in agent._ensure_final_completion(context_of(agent, final_event_yielded=True))] == []
    events = [e async for e in agent._ensure_final_completion(context_of(agent))]
    assert [e["content"] for e in events] == ["Agent thinking and activity finished", "Stream finished."]


def test_completion_event_with_invalid_references(agent, monkeypatch):
    def broken(refs):
        raise ValueError("bad references")

    monkeypatch.setattr(bla, "validate_references", broken)
    event = agent._create_completion_event([], {"references": ["r"], "total_usage": {}})
    assert event["references"] is None and event["total_usage"] is None and event["artifacts"] is None
    assert event["is_final"] is True and event["step_usage"] is None


async def test_failure_item_shares_the_pending_list(agent):
    pending = [artifact_of("a")]
    (item,) = [i async for i in agent._handle_streaming_error(context_of(agent, pending_artifacts=pending),
                                                               ValueError("v"))]
    assert item == {"status": "failed", "content": "Error: v", "artifacts": pending}
    assert item["artifacts"] is pending


def test_module_logger_is_the_modules(agent):
    assert isinstance(bla.logger, logging.Logger) and bla.logger.name == "vesk_agents.agent.base_langgraph_agent"
