"""ToolOutputManager.generate_summary (the JSON list the model reads) and the argument previews."""

import inspect
import json

import pytest

from vesk_agents.storage.providers.memory import InMemoryStorageProvider
from vesk_agents.utils.langgraph.tool_output_management import ToolOutputManager


def test_summary_lists_the_newest_first(make_manager, store, clock, provider):
    manager = make_manager(provider)
    for n in range(12):
        store(manager, f"call_{n}", f"data {n}", tool_name=f"tool_{n}")
        clock.advance(seconds=1)
    entries = json.loads(manager.generate_summary(max_entries=10, thread_id="t1"))
    assert [e["reference"] for e in entries] == [f"$tool_output.call_{n}" for n in range(11, 1, -1)]
    assert entries[0] == {"reference": "$tool_output.call_11", "tool": "tool_11", "data_preview": "data 11"}
    three = json.loads(manager.generate_summary(thread_id="t1", max_entries=3))
    assert [e["tool"] for e in three] == ["tool_11", "tool_10", "tool_9"]
    assert len(json.loads(manager.generate_summary("t1"))) == 10


def test_summary_text_is_indented_ascii_json_in_key_order(make_manager, store):
    manager = make_manager()
    store(manager, "c1", {"k": "v"}, tool_name="wetter_tool_é", description="Forecast", agent_name="Weather agent")
    text = manager.generate_summary(thread_id="t1")
    assert text == (
        "[\n"
        "  {\n"
        '    "reference": "$tool_output.c1",\n'
        '    "tool": "wetter_tool_\\u00e9",\n'
        '    "description": "Forecast",\n'
        '    "agent": "Weather agent",\n'
        '    "data_preview": "{\'k\': \'v\'}"\n'
        "  }\n"
        "]"
    )
    assert text.isascii()


def test_equal_timestamps_keep_their_store_order(make_manager, store, clock):
    manager = make_manager()
    for call_id in ["first", "second", "third"]:
        store(manager, call_id, 1)
    clock.advance(seconds=1)
    store(manager, "newest", 1)
    entries = json.loads(manager.generate_summary(thread_id="t1"))
    assert [e["reference"][len("$tool_output."):] for e in entries] == ["newest", "first", "second", "third"]


@pytest.mark.parametrize("max_entries, count", [(0, 0), (3, 3), (99, 4), (-1, 3), (-4, 0)])
def test_max_entries_slices(make_manager, store, clock, max_entries, count):
    manager = make_manager()
    for n in range(4):
        store(manager, f"c{n}", n)
        clock.advance(seconds=1)
    entries = json.loads(manager.generate_summary(thread_id="t1", max_entries=max_entries))
    assert [e["reference"] for e in entries] == [f"$tool_output.c{n}" for n in range(3, -1, -1)][:max_entries]
    assert len(entries) == count


def test_empty_summaries(make_manager, store):
    manager = make_manager()
    assert manager.generate_summary(thread_id="never") == "[]"
    store(manager, "c1", 1)
    assert manager.generate_summary(thread_id="t1", max_entries=0) == "[]"
    manager._outputs["t2"] = {}
    assert manager.generate_summary(thread_id="t2") == "[]"


@pytest.mark.parametrize(
    "data, preview",
    [
        ("x" * 150, "x" * 150),
        ("x" * 151, "x" * 150 + "..."),
        ("", None),
        ([], "[]"),
        (0, "0"),
    ],
)
def test_data_preview_in_the_summary(make_manager, store, data, preview, provider):
    manager = make_manager(provider)
    store(manager, "c1", data)
    (entry,) = json.loads(manager.generate_summary(thread_id="t1"))
    assert entry.get("data_preview") == preview


def test_output_whose_data_is_gone_is_listed_without_preview(make_manager, store, provider):
    manager = make_manager(provider)
    store(manager, "c1", "data", description="", agent_name=None)
    provider.delete("t1:c1")
    assert json.loads(manager.generate_summary(thread_id="t1")) == [{"reference": "$tool_output.c1", "tool": "tool"}]


def test_summary_holds_the_lock_and_releases_it_on_error(make_manager, store):
    manager = make_manager()
    store(manager, "c1", 1, description={1, 2})
    with pytest.raises(TypeError, match="not JSON serializable"):
        manager.generate_summary(thread_id="t1")
    assert not manager._lock._is_owned()
    assert list(manager._outputs["t1"]) == ["c1"]


def test_generate_summary_passes_both_arguments_on(make_manager):
    manager = make_manager()
    calls = []
    manager._generate_json_summary = lambda *args: calls.append(args) or "x"
    assert manager.generate_summary(max_entries=3, thread_id="t") == "x"
    assert calls == [("t", 3)]
    signature = inspect.signature(ToolOutputManager.generate_summary)
    assert list(signature.parameters) == ["self", "thread_id", "max_entries"]
    assert signature.parameters["max_entries"].default == 10
    assert ToolOutputManager.generate_summary.__doc__ == "Generate an LLM-friendly structured summary as JSON."


def test_preview_reads_the_module_constant(make_manager, store, monkeypatch):
    from vesk_agents.utils.langgraph import tool_output_management as tom

    manager = make_manager()
    store(manager, "c1", "abcdef")
    monkeypatch.setattr(tom, "DATA_PREVIEW_TRUNCATION_LENGTH", 2)
    monkeypatch.setattr(tom, "TOOL_OUTPUT_REFERENCE_PREFIX", "@")
    assert json.loads(manager.generate_summary(thread_id="t1")) == [
        {"reference": "@c1", "tool": "tool", "data_preview": "ab..."}
    ]


# ---------------------------------------------------------------- argument previews


@pytest.fixture
def manager():
    return ToolOutputManager.__new__(ToolOutputManager)


@pytest.mark.parametrize(
    "value, preview",
    [
        ("s" * 100, "s" * 100),
        ("s" * 101, "s" * 97 + "..."),
        (42, 42),
        (None, None),
        (10**149, str(10**149)[:97] + "..."),
        ([1, 2, 3, 4, 5], [1, 2, 3, 4, 5]),
        ([1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5, "... and 1 more items"]),
        ((1, "a"), [1, "a"]),
        ({f"k{n}": n for n in range(7)}, {"k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4, "...": "and 2 more keys"}),
        ({"rows": ["r" * 200] * 10}, {"rows": ["r" * 97 + "..."] * 5 + ["... and 5 more items"]}),
        ({"deep": [{"x": "y" * 150}]}, {"deep": [{"x": "y" * 97 + "..."}]}),
    ],
)
def test_truncate_value(manager, value, preview):
    assert manager._truncate_value(value) == preview


def test_a_short_value_is_returned_as_it_is(manager):
    marker = object()
    assert manager._truncate_value(marker) is marker
    assert manager._truncate_value(1.5) == 1.5 and type(manager._truncate_value(True)) is bool


def test_truncate_collection_names_the_item_type(manager):
    assert manager._truncate_collection(list(range(8)), "rows") == [0, 1, 2, 3, 4, "... and 3 more rows"]


@pytest.mark.parametrize(
    "args, preview",
    [
        ({}, {}),
        (None, {}),
        ({"a": "x" * 120, "b": 1}, {"a": "x" * 97 + "...", "b": 1}),
        ({f"a{n}": n for n in range(6)}, {"a0": 0, "a1": 1, "a2": 2, "a3": 3, "a4": 4, "...": "and 1 more args"}),
    ],
)
def test_format_tool_args(manager, args, preview):
    result = manager._format_tool_args(args)
    assert result == preview
    assert list(result) == list(preview)
    assert result is not args


def test_previews_build_new_containers_and_leave_the_input_alone(manager):
    args = {"items": [1, 2], "nested": {"k": "v"}}
    preview = manager._format_tool_args(args)
    assert preview == args
    assert preview["items"] is not args["items"] and preview["nested"] is not args["nested"]
    assert args == {"items": [1, 2], "nested": {"k": "v"}}


def test_previews_recurse_through_self(manager):
    class Counting(ToolOutputManager):
        calls = 0

        def _truncate_value(self, value):
            Counting.calls += 1
            return super()._truncate_value(value)

    counting = Counting.__new__(Counting)
    counting._format_tool_args({"a": [1, {"b": 2}]})
    assert Counting.calls == 4


def test_preview_limits_are_read_when_the_routine_runs(manager, monkeypatch):
    from vesk_agents.utils.langgraph import tool_output_management as tom

    monkeypatch.setattr(tom, "MAX_TOOL_ARGS_DISPLAY", 1)
    monkeypatch.setattr(tom, "STRING_TRUNCATION_LENGTH", 5)
    assert manager._format_tool_args({"a": "abcdefgh", "b": 1}) == {"a": "ab...", "...": "and 1 more args"}


@pytest.mark.parametrize(
    "method, first_line",
    [
        ("_generate_json_summary", "Generate simplified JSON summary optimized for LLM prompts."),
        ("_format_tool_args", "Format tool arguments with preview values for display in LLM context."),
        ("_truncate_value", "Truncate a single value for preview display in LLM context."),
        ("_truncate_string", "Truncate a string if it exceeds the maximum length."),
        ("_truncate_collection", "Truncate a collection (list or tuple) if it exceeds the maximum display size."),
        ("_truncate_dict", "Truncate a dictionary if it exceeds the maximum display size."),
    ],
)
def test_docstrings(method, first_line):
    assert getattr(ToolOutputManager, method).__doc__.splitlines()[0] == first_line
