"""DelegationToolManager: forwarding a sub-agent's tool events and the delegation step ids.

Each test runs the manager in a fresh execution context, as a delegation tool's task
does, so the delegation step state starts empty.
"""

import contextvars
import copy
import logging
import re

import pytest

from vesk_agents.agent import base_langgraph_agent as bla
from vesk_agents.types import A2AStreamEventType as T
from vesk_agents.utils.langgraph.tool_managers import delegation_tool_manager as dtm
from vesk_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager
from vesk_agents.utils.metadata_helper import MetadataFieldKeys

MODULE = "delegation_tool_manager"
KEYS = ["event_type", "content", "metadata", "tool_info", "is_final", "artifacts", "references"]


@pytest.fixture
def ctx():
    """A fresh execution context: ctx.run(fn, *args)."""
    return contextvars.Context()


@pytest.fixture
def manager():
    return DelegationToolManager()


class Writer(list):
    def __call__(self, event):
        self.append(event)


def call_chunk(*names, agent="TableAgent", step_id=None, **extra):
    metadata = {"agent_name": agent} if agent else {}
    if step_id is not None:
        metadata["step_id"] = step_id
    calls = [{"id": f"c{i}", "name": n, "args": {}} for i, n in enumerate(names)]
    return {"event_type": T.TOOL_CALL, "content": "x", "metadata": metadata,
            "tool_info": {"tool_calls": calls, "status": "running"}, **extra}


def result_chunk(name="make_table", agent="TableAgent", step_id="r1", **extra):
    metadata = {"agent_name": agent} if agent else {}
    if step_id is not None:
        metadata["step_id"] = step_id
    return {"event_type": T.TOOL_RESULT, "content": "y", "metadata": metadata,
            "tool_info": {"id": "c0", "name": name, "args": {}, "output": "o", "execution_time": 0.1}, **extra}


@pytest.mark.parametrize(
    ("event_type", "expected"),
    [
        (T.TOOL_CALL, T.TOOL_CALL),
        ("tool_call", T.TOOL_CALL),
        ("tool_result", T.TOOL_RESULT),
        (T.ERROR, T.ERROR),
        ("no_such_type", None),
        (None, None),
        (3, None),
    ],
)
def test_extract_event_type(manager, event_type, expected):
    assert manager._extract_event_type({"event_type": event_type}) is expected


def test_extract_event_type_without_key(manager):
    assert manager._extract_event_type({}) is None


def test_tool_call_forwarded_with_the_parent_link(manager, ctx):
    writer = Writer()
    chunk = call_chunk("make_table", step_id="s1", artifacts=[{"name": "a"}], references=["ref"], is_final=True)
    chunk["metadata"]["previous_step_ids"] = ["earlier"]
    ctx.run(dtm._DELEGATION_PARENT_STEP_ID_CVAR.set, "parent_step")
    ctx.run(manager._forward_sub_agent_chunk, chunk, writer)
    [event] = writer
    assert list(event) == KEYS
    assert event["event_type"] is T.TOOL_CALL
    assert event["content"] == "Processing with tools: make_table"
    assert event["metadata"] == {"agent_name": "TableAgent", "step_id": "s1", "previous_step_ids": ["parent_step"]}
    assert event["metadata"] is chunk["metadata"]  # the chunk's own metadata, changed in place
    assert event["tool_info"] is chunk["tool_info"]
    assert event["is_final"] is False
    assert event["artifacts"] == [{"name": "a"}] and event[MetadataFieldKeys.REFERENCES] == ["ref"]
    assert ctx.run(dtm._DELEGATION_SUB_START_STEP_CVAR.get) == {"TableAgent": "s1"}


def test_string_event_types_are_forwarded_as_members(manager, ctx):
    writer = Writer()
    call = call_chunk("make_table", step_id="s1")
    call["event_type"] = "tool_call"
    result = result_chunk(step_id="s2")
    result["event_type"] = "tool_result"
    ctx.run(manager._forward_sub_agent_chunk, call, writer)
    ctx.run(manager._forward_sub_agent_chunk, result, writer)
    assert [e["event_type"] for e in writer] == [T.TOOL_CALL, T.TOOL_RESULT]
    assert writer[0]["artifacts"] is None and writer[0][MetadataFieldKeys.REFERENCES] is None


@pytest.mark.parametrize(
    "chunk",
    [
        {"event_type": T.STATUS_UPDATE, "content": "working"},
        {"event_type": T.CONTENT_CHUNK, "content": "text"},
        {"event_type": T.FINAL_RESPONSE, "content": "done", "is_final": True},
        {"event_type": T.ERROR, "content": "bad"},
        {"event_type": "unknown", "content": "?"},
        {"status": "completed", "content": "adk answer"},
    ],
)
def test_other_chunks_write_nothing(manager, ctx, chunk):
    writer = Writer()
    ctx.run(manager._forward_sub_agent_chunk, chunk, writer)
    assert writer == []


def test_tool_result_links_to_the_agents_latest_call(manager, ctx):
    writer = Writer()
    run = ctx.run
    run(dtm._DELEGATION_PARENT_STEP_ID_CVAR.set, "p")
    run(manager._forward_sub_agent_chunk, call_chunk("make_table", step_id="s1"), writer)
    run(manager._forward_sub_agent_chunk, call_chunk("make_table", step_id="s2"), writer)
    run(manager._forward_sub_agent_chunk, result_chunk(step_id="s3"), writer)
    run(manager._forward_sub_agent_chunk, result_chunk(agent="OtherAgent", step_id="s4"), writer)
    result, other = writer[2], writer[3]
    assert result["content"] == "Processing with tools: make_table"
    assert result["metadata"] == {"agent_name": "TableAgent", "step_id": "s3", "previous_step_ids": ["s2"]}
    assert other["metadata"]["previous_step_ids"] == []  # no recorded call of that agent, no warning
    assert run(dtm._DELEGATION_SUB_START_STEP_CVAR.get) == {"TableAgent": "s2"}


def test_tool_result_links_to_the_call_it_answers(manager, ctx):
    """Two streams of one agent forwarded through one stream: both calls come before either
    result. A result whose call id no forwarded call carried links to the agent's latest."""
    writer = Writer()
    second = call_chunk("make_table", step_id="s2")
    second["tool_info"]["tool_calls"][0]["id"] = "d0"
    answers = [result_chunk(step_id="r1"), result_chunk(step_id="r2"), result_chunk(step_id="r3")]
    for chunk, call_id in zip(answers, ["d0", "c0", "unknown"]):
        chunk["tool_info"]["id"] = call_id
    for chunk in [call_chunk("make_table", step_id="s1"), second, *answers]:
        ctx.run(manager._forward_sub_agent_chunk, chunk, writer)
    assert [e["metadata"]["previous_step_ids"] for e in writer[2:]] == [["s2"], ["s1"], ["s2"]]
    assert ctx.run(dtm._DELEGATION_SUB_START_STEP_CVAR.get) == {"TableAgent": "s2"}


def test_contexts_that_inherited_the_call_record_keep_their_own(manager):
    """Two delegations started from one context, whose sub-agent streams use the same call id."""
    outer = contextvars.Context()
    outer.run(manager._forward_sub_agent_chunk, call_chunk("make_table", step_id="s0"), Writer())
    first, second = outer.copy(), outer.copy()
    first.run(manager._forward_sub_agent_chunk, call_chunk("make_table", step_id="a1"), Writer())
    second.run(manager._forward_sub_agent_chunk, call_chunk("make_table", step_id="b1"), Writer())
    for c, own in [(first, "a1"), (second, "b1"), (outer, "s0")]:
        writer = Writer()
        c.run(manager._forward_sub_agent_chunk, result_chunk(agent="TableAgent", step_id="r"), writer)
        assert writer[0]["metadata"]["previous_step_ids"] == [own]


def test_tool_result_keeps_its_step_id_or_its_absence(manager, ctx):
    writer = Writer()
    chunk = result_chunk(step_id=None)
    chunk["tool_info"].pop("name")
    ctx.run(manager._forward_sub_agent_chunk, chunk, writer)
    [event] = writer
    assert event["content"] == "Processing with tools: unknown_tool"
    assert "step_id" not in event["metadata"]


@pytest.mark.parametrize("kind", ["call", "result"])
@pytest.mark.parametrize("metadata", [None, {}, "absent"])
def test_chunk_without_metadata_gets_a_new_dictionary(manager, ctx, manager_logs, kind, metadata):
    writer = Writer()
    chunk = call_chunk("make_table", agent=None) if kind == "call" else result_chunk(agent=None, step_id=None)
    if metadata == "absent":
        chunk.pop("metadata")
    else:
        chunk["metadata"] = metadata
    before = copy.deepcopy(chunk)
    ctx.run(manager._forward_sub_agent_chunk, chunk, writer)
    [event] = writer
    assert chunk == before
    assert event["metadata"]["previous_step_ids"] == [] and event["metadata"]["agent_name_missing"] is True
    warning = {
        "call": "Delegation tool call missing 'agent_name'; skipping linkage",
        "result": "Delegation tool result missing 'agent_name'; skipping linkage",
    }[kind]
    assert manager_logs() == [(MODULE, logging.WARNING, warning)]


def test_call_without_agent_name_uses_the_anonymous_counter(manager, ctx):
    writer = Writer()
    chunk = call_chunk("make_table", agent=None)
    chunk["metadata"] = {"kind": "x"}
    ctx.run(manager._forward_sub_agent_chunk, chunk, writer)
    assert chunk["metadata"] == {
        "kind": "x", "step_id": "make_call_001", "previous_step_ids": [], "agent_name_missing": True,
    }
    assert ctx.run(dtm._DELEGATION_STEP_COUNTER_CVAR.get) == {"anon_agent": 1}
    assert ctx.run(dtm._DELEGATION_SUB_START_STEP_CVAR.get) is None


def test_generated_step_ids_count_per_agent(manager, ctx):
    writer = Writer()
    for agent in ["X", "X", "Y"]:
        ctx.run(manager._forward_sub_agent_chunk, call_chunk("delegate_to_TableAgent", agent=agent), writer)
    assert [e["metadata"]["step_id"] for e in writer] == ["tabl_call_001", "tabl_call_002", "tabl_call_001"]
    assert ctx.run(dtm._DELEGATION_STEP_COUNTER_CVAR.get) == {"X": 2, "Y": 1}


def test_two_calls_give_a_parent_id_and_both_names(manager, ctx):
    writer = Writer()
    ctx.run(manager._forward_sub_agent_chunk, call_chunk("delegate_to_TableAgent", "delegate_to_ChartAgent"), writer)
    [event] = writer
    assert event["metadata"]["step_id"] == "tablch_parent_001"
    assert event["content"] == "Processing with tools: delegate_to_TableAgent, delegate_to_ChartAgent"


def test_call_without_tool_calls(manager, ctx):
    writer = Writer()
    chunk = {"event_type": T.TOOL_CALL, "metadata": {"agent_name": "A", "kind": "k"}, "tool_info": {}}
    ctx.run(manager._forward_sub_agent_chunk, chunk, writer)
    assert writer[0]["content"] == "Processing with tools: "
    assert writer[0]["metadata"]["step_id"] == "delegate_call_001"
    chunk = {"event_type": T.TOOL_CALL, "metadata": {"agent_name": "A", "kind": "k"}}
    ctx.run(manager._forward_sub_agent_chunk, chunk, writer)
    assert writer[1]["tool_info"] == {} and writer[1]["metadata"]["step_id"] == "delegate_call_002"


def test_present_none_step_id_is_kept(manager, ctx):
    writer = Writer()
    chunk = call_chunk("make_table", step_id=None)
    chunk["metadata"]["step_id"] = None
    ctx.run(manager._forward_sub_agent_chunk, chunk, writer)
    ctx.run(manager._forward_sub_agent_chunk, result_chunk(step_id="r"), writer)
    assert writer[0]["metadata"]["step_id"] is None
    assert ctx.run(dtm._DELEGATION_SUB_START_STEP_CVAR.get) == {"TableAgent": None}
    assert writer[1]["metadata"]["previous_step_ids"] == []


def test_unnamed_call_entry_counts_as_unknown(manager, ctx):
    writer = Writer()
    chunk = call_chunk("make_table")
    chunk["tool_info"]["tool_calls"][0].pop("name")
    ctx.run(manager._forward_sub_agent_chunk, chunk, writer)
    assert writer[0]["content"] == "Processing with tools: unknown"
    assert writer[0]["metadata"]["step_id"] == "unkn_call_001"


@pytest.mark.parametrize(
    "chunk",
    [
        {"event_type": T.TOOL_CALL, "metadata": {"agent_name": "A"}, "tool_info": ["not", "a", "dict"]},
        {"event_type": T.TOOL_CALL, "metadata": {"agent_name": "A"}, "tool_info": {"tool_calls": ["entry"]}},
        {"event_type": T.TOOL_RESULT, "metadata": "not a dict", "tool_info": {"name": "t"}},
    ],
)
def test_malformed_chunks_raise(manager, ctx, chunk):
    with pytest.raises((AttributeError, TypeError)):
        ctx.run(manager._forward_sub_agent_chunk, chunk, Writer())


def test_writer_errors_propagate(manager, ctx):
    def writer(_event):
        raise ConnectionError("stream closed")

    with pytest.raises(ConnectionError, match="stream closed"):
        ctx.run(manager._forward_sub_agent_chunk, call_chunk("make_table", step_id="s"), writer)


@pytest.mark.parametrize(
    ("name", "prefix"),
    [
        ("delegate_to_TableAgent", "tabl"),
        ("delegate_to_ChartAgent", "char"),
        ("delegate_to_research", "rese"),
        ("search_web", "sear"),
        ("WebSearch", "WebS"),
        ("delegate_to_ab", "ab"),
        ("delegate_to_Agent", ""),
        ("abc", "abc"),
        ("delegate_to_ÄÖÜberAgent", "äöüb"),
    ],
)
def test_name_prefix(manager, name, prefix):
    assert manager._extract_delegation_tool_name_prefix(name) == prefix


@pytest.mark.parametrize(
    ("tool_info", "counter", "expected"),
    [
        (None, 1, "delegate_call_001"),
        ({}, 7, "delegate_call_007"),
        ({"tool_calls": []}, 12, "delegate_call_012"),
        ({"tool_calls": [{"name": "search_web"}]}, 3, "sear_call_003"),
        ({"tool_calls": [{"name": "delegate_to_Agent"}]}, 1, "_call_001"),
        ({"tool_calls": [{}]}, 1, "unkn_call_001"),
        ({"tool_calls": [{"name": "delegate_to_TableAgent"}, {"name": "delegate_to_ChartAgent"}]}, 1,
         "tablch_parent_001"),
        ({"tool_calls": [{"name": "ab"}, {"name": "cd"}, {"name": "efgh"}]}, 2, "abcdef_parent_002"),
        ({"tool_calls": [{"name": "search_web"}]}, 1000, "sear_call_1000"),
    ],
)
def test_tool_call_step_ids(manager, tool_info, counter, expected):
    assert manager._generate_delegation_tool_call_step_id(tool_info, counter) == expected


@pytest.mark.parametrize(
    ("tool_info", "expected"),
    [
        (None, "delegate_done_005"),
        ({}, "delegate_done_005"),
        ({"name": "delegate_to_TableAgent"}, "tabl_done_005"),
        ({"id": "x"}, "unkn_done_005"),
    ],
)
def test_tool_result_step_ids(manager, tool_info, expected):
    assert manager._generate_delegation_tool_result_step_id(tool_info, 5) == expected


def test_generate_step_id_by_event_type(manager, ctx):
    run = ctx.run
    assert run(manager._generate_delegation_step_id, T.STATUS_UPDATE, "New") == "delegate_status_update_001"
    assert run(manager._generate_delegation_step_id, T.TOOL_CALL, "New", {"tool_calls": [{"name": "x"}]}) == (
        "x_call_002"
    )
    assert run(manager._generate_delegation_step_id, T.TOOL_RESULT, "New", {"name": "lookup"}) == "look_done_003"
    assert run(manager._generate_delegation_step_id, "plain", "New") == "delegate_plain_004"
    assert run(dtm._DELEGATION_STEP_COUNTER_CVAR.get) == {"New": 4}


def test_generate_step_id_keeps_an_empty_stored_map(manager, ctx):
    counters = {}
    ctx.run(dtm._DELEGATION_STEP_COUNTER_CVAR.set, counters)
    ctx.run(manager._generate_delegation_step_id, T.TOOL_CALL, "A")
    assert counters == {"A": 1} and ctx.run(dtm._DELEGATION_STEP_COUNTER_CVAR.get) is counters


@pytest.mark.parametrize(
    ("event_type", "agent_name"),
    [(T.TOOL_CALL, ["unhashable"]), ([1], "A")],
    ids=["unhashable agent name", "unhashable event type"],
)
def test_generate_step_id_falls_back_to_random_hex(manager, ctx, manager_logs, event_type, agent_name):
    step_id = ctx.run(manager._generate_delegation_step_id, event_type, agent_name)
    assert re.fullmatch(r"delegate_[0-9a-f]{8}", step_id)
    assert manager_logs() == []


def test_counter_advanced_before_a_failure_stays_advanced(manager, ctx):
    bad = {"tool_calls": [{"name": None}]}
    step_id = ctx.run(manager._generate_delegation_step_id, T.TOOL_CALL, "A", bad)
    assert re.fullmatch(r"delegate_[0-9a-f]{8}", step_id)
    assert ctx.run(manager._generate_delegation_step_id, T.TOOL_CALL, "A") == "delegate_call_002"


def test_parent_step_from_the_variable_wins(ctx):
    parent = type("Parent", (), {})()
    parent._tool_parent_map_by_thread = {"T": {"c0": "from_map"}}
    manager = DelegationToolManager(parent_agent=parent)
    ctx.run(dtm._DELEGATION_PARENT_STEP_ID_CVAR.set, "from_variable")
    ctx.run(bla._THREAD_ID_CVAR.set, "T")
    assert ctx.run(manager._get_parent_step_id, {"id": "c0"}) == "from_variable"


def test_parent_step_lookup_in_the_parent_agents_map(ctx):
    parent = type("Parent", (), {})()
    parent._tool_parent_map_by_thread = {"T": {"c0": "parent_call_step", "7": "seven"}}
    manager = DelegationToolManager(parent_agent=parent)
    run = ctx.run
    assert run(manager._can_lookup_parent_step) is True
    assert run(manager._get_parent_step_id, {"id": "c0"}) is None  # no thread id in effect
    run(bla._THREAD_ID_CVAR.set, "T")
    assert run(manager._get_parent_step_id, {"id": "c0"}) == "parent_call_step"
    assert run(manager._lookup_parent_step_from_agent, {"id": 7}) == "seven"
    # A tool-call event names its calls inside "tool_calls" only: no parent from the map.
    assert run(manager._lookup_parent_step_from_agent, {"tool_calls": [{"id": "c0"}]}) is None
    run(bla._THREAD_ID_CVAR.set, "other thread")
    assert run(manager._lookup_parent_step_from_agent, {"id": "c0"}) is None


@pytest.mark.parametrize(
    "parent", [None, object()], ids=["no parent agent", "parent without a step map"]
)
def test_no_lookup_without_a_parent_map(ctx, parent):
    manager = DelegationToolManager(parent_agent=parent)
    ctx.run(bla._THREAD_ID_CVAR.set, "T")
    assert ctx.run(manager._can_lookup_parent_step) is False
    assert ctx.run(manager._get_parent_step_id, {"id": "c0"}) is None


def test_failed_lookup_is_logged_and_gives_none(ctx, manager_logs):
    parent = type("Parent", (), {})()
    parent._tool_parent_map_by_thread = {"T": ["not", "a", "map"]}
    manager = DelegationToolManager(parent_agent=parent)
    ctx.run(bla._THREAD_ID_CVAR.set, "T")
    assert ctx.run(manager._lookup_parent_step_from_agent, {"id": "c0"}) is None
    [(module, level, message)] = manager_logs()
    assert level == logging.DEBUG
    assert message.startswith("Failed to look up parent step ID from parent agent: ")


def test_forwarded_call_without_parent_has_no_previous_steps(manager, ctx):
    writer = Writer()
    ctx.run(manager._forward_sub_agent_chunk, call_chunk("make_table", step_id="s1"), writer)
    assert writer[0]["metadata"]["previous_step_ids"] == []


def test_start_map_shared_by_contexts_that_inherited_it(manager):
    shared = {"Earlier": "e1"}
    first, second = contextvars.Context(), contextvars.Context()
    for c in (first, second):
        c.run(dtm._DELEGATION_SUB_START_STEP_CVAR.set, shared)
    first.run(manager._forward_sub_agent_chunk, call_chunk("make_table", agent="A", step_id="a1"), Writer())
    second.run(manager._forward_sub_agent_chunk, call_chunk("make_table", agent="B", step_id="b1"), Writer())
    assert shared == {"Earlier": "e1", "A": "a1", "B": "b1"}
