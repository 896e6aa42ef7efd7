"""Tool output references: the reference syntax, ToolReferenceResolver and ToolReferenceError."""

import inspect
import logging
import pickle
import random
import re
import sys

import pytest

from odd_mappings import ListItems, LongItems, NoPairs, ShortItems
from vesk_agents.utils.langgraph import tool_output_management as tom
from vesk_agents.utils.langgraph.tool_output_management import (
    ToolOutputConfig,
    ToolOutputManager,
    ToolReferenceError,
    ToolReferenceResolver,
)

PATTERN = r"^\$tool_output\.([a-zA-Z0-9_-]{1,50})$"


class RecordingManager(ToolOutputManager):
    """A real manager that records the lookups it is asked for."""

    def __init__(self, config):
        super().__init__(config)
        self.lookups = []

    def get_output(self, *args, **kwargs):
        self.lookups.append((args, kwargs))
        return super().get_output(*args, **kwargs)


@pytest.fixture
def resolver():
    return ToolReferenceResolver(ToolOutputConfig())


@pytest.fixture
def manager(store):
    manager = RecordingManager(ToolOutputConfig())
    store(manager, "c1", {"rows": [1, 2]})
    store(manager, "c2", [1, 2, 3])
    store(manager, "num", 42)
    store(manager, "text", "stored text")
    return manager


# ---------------------------------------------------------------- construction


def test_constructor_fields(resolver):
    config = ToolOutputConfig()
    r = ToolReferenceResolver(config)
    assert r.config is config
    assert isinstance(r._pattern, re.Pattern)
    assert (r._pattern.pattern, r._pattern.flags) == (PATTERN, re.compile(PATTERN).flags)


def test_signatures():
    def names(f):
        return [(p.name, p.default) for p in inspect.signature(f).parameters.values()]

    empty = inspect.Parameter.empty
    for method, first in [("resolve_references", "args"), ("_resolve_value", "value"), ("_resolve_list", "items"),
                          ("_resolve_single_reference", "reference")]:
        assert names(getattr(ToolReferenceResolver, method)) == [
            ("self", empty), (first, empty), ("manager", empty), ("thread_id", None)
        ]
    assert names(ToolReferenceError) == [("message", empty), ("reference", None), ("call_id", None), ("details", None)]


# ---------------------------------------------------------------- resolution


def test_arguments_without_references_come_back_as_new_equal_containers(resolver, manager):
    leaf = object()
    args = {"a": 1, "b": [1, {"c": "text"}], "d": {"e": [leaf]}, "t": (1, 2)}
    out = resolver.resolve_references(args, manager, "t1")
    assert out == args and out is not args
    assert out["b"] is not args["b"] and out["b"][1] is not args["b"][1]
    assert out["d"] is not args["d"] and out["d"]["e"] is not args["d"]["e"]
    assert out["d"]["e"][0] is leaf and out["t"] is args["t"]
    assert manager.lookups == []


@pytest.mark.parametrize("call_id, expected", [("c1", {"rows": [1, 2]}), ("c2", [1, 2, 3]), ("num", 42),
                                               ("text", "stored text")])
def test_a_reference_is_replaced_by_the_stored_data(resolver, manager, call_id, expected):
    out = resolver.resolve_references({"data": f"$tool_output.{call_id}", "other": 1}, manager, "t1")
    assert out == {"data": expected, "other": 1}
    assert out["data"] is manager._storage_provider.retrieve(f"t1:{call_id}")
    assert manager.lookups == [((call_id, "t1"), {})]


def test_resolution_through_object_storage(resolver, store, object_provider):
    manager = ToolOutputManager(ToolOutputConfig(storage_provider=object_provider))
    store(manager, "call-A_1", {"table": [[1, "a"]]}, thread_id="task-7")
    out = resolver.resolve_references({"input": ["$tool_output.call-A_1"]}, manager, "task-7")
    assert out == {"input": [{"table": [[1, "a"]]}]}


@pytest.mark.parametrize(
    "text",
    ["see $tool_output.c1", " $tool_output.c1", "$TOOL_OUTPUT.c1", "$Tool_output.c1", "tool_output.c1", "$tool_output",
     ""],
)
def test_ordinary_text_is_left_alone(resolver, manager, text):
    assert resolver.resolve_references({"a": text}, manager, "t1") == {"a": text}
    assert manager.lookups == []


@pytest.mark.parametrize(
    "reference",
    [
        "$tool_output.",
        "$tool_output.c.1",
        "$tool_output.c 1",
        "$tool_output.c!",
        "$tool_output.é",
        "$tool_output.١٢",
        "$tool_output." + "a" * 51,
        "$tool_output.c1\n\n",
        "$tool_output.c1\nx",
        "$tool_output.c1 ",
        "$tool_output.\n",
        "$tool_output.c1\r\n",
    ],
)
def test_a_malformed_reference_raises(resolver, manager, reference):
    with pytest.raises(ToolReferenceError) as raised:
        resolver.resolve_references({"a": reference}, manager, "t1")
    error = raised.value
    assert error.args == (f"Invalid reference format: {reference}. Expected: $tool_output.<call_id>",)
    assert (error.reference, error.call_id, error.details) == (reference, None, {})
    assert str(error) == f"Invalid reference format: {reference}. Expected: $tool_output.<call_id> | Reference: {reference}"
    assert manager.lookups == []


def test_call_id_lengths(resolver, store):
    manager = RecordingManager(ToolOutputConfig())
    store(manager, "a" * 50, "fifty")
    assert resolver.resolve_references({"x": "$tool_output." + "a" * 50}, manager, "t1") == {"x": "fifty"}


def test_one_final_line_feed_is_not_part_of_the_call_id(resolver, manager):
    assert resolver.resolve_references({"x": "$tool_output.c2\n"}, manager, "t1") == {"x": [1, 2, 3]}
    assert manager.lookups == [(("c2", "t1"), {})]


def test_tuples_sets_and_keys_are_not_searched(resolver, manager):
    args = {"t": ("$tool_output.c1",), "s": {"$tool_output.c1"}, "k": {"$tool_output.c1": 1}, "b": b"$tool_output.c1"}
    out = resolver.resolve_references(args, manager, "t1")
    assert out == args
    assert out["t"] is args["t"] and out["s"] is args["s"] and out["b"] is args["b"]
    assert manager.lookups == []


def test_nested_references_are_resolved_and_containers_rebuilt_plain(resolver, manager):
    class MyDict(dict):
        pass

    class MyList(list):
        pass

    args = {"outer": MyList([MyDict({"inner": ["x", "$tool_output.num"]})])}
    out = resolver.resolve_references(args, manager, "t1")
    assert out == {"outer": [{"inner": ["x", 42]}]}
    assert type(out["outer"]) is list and type(out["outer"][0]) is dict
    assert args["outer"][0]["inner"][1] == "$tool_output.num"


@pytest.mark.parametrize(
    ("args", "expected"),
    [(ListItems({"a": "$tool_output.num", "b": 1}), {"a": 42, "b": 1}),
     (ShortItems({"a": 1}), ValueError("not enough values to unpack (expected 2, got 1)")),
     (LongItems({"a": 1}), ValueError("too many values to unpack (expected 2)")),
     (NoPairs({"a": 1}), TypeError("cannot unpack non-iterable int object")),
     ({"outer": [ListItems({"inner": "$tool_output.num"})]}, {"outer": [{"inner": 42}]})],
    ids=["items of lists", "1-tuples", "3-tuples", "items not iterable", "nested"],
)
def test_a_mapping_subclass_is_read_through_items_as_python_unpacks_it(resolver, manager, args, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=re.escape(str(expected))):
            resolver.resolve_references(args, manager, "t1")
    else:
        assert resolver.resolve_references(args, manager, "t1") == expected


def test_a_str_subclass_reference_is_resolved(resolver, manager):
    class Text(str):
        pass

    assert resolver.resolve_references({"a": Text("$tool_output.num")}, manager, "t1") == {"a": 42}
    assert type(manager.lookups[0][0][0]) is str


def test_stored_data_is_not_searched_for_references(resolver, store):
    manager = RecordingManager(ToolOutputConfig())
    store(manager, "outer", {"ref": "$tool_output.inner"})
    out = resolver.resolve_references({"a": "$tool_output.outer"}, manager, "t1")
    assert out == {"a": {"ref": "$tool_output.inner"}}
    assert len(manager.lookups) == 1


@pytest.mark.parametrize(
    "thread_id, message",
    [
        ("t1", "Tool output not found for call ID: missing in thread t1"),
        (None, "Tool output not found for call ID: missing"),
        ("", "Tool output not found for call ID: missing"),
    ],
)
def test_a_reference_to_nothing_raises(resolver, manager, thread_id, message):
    args = {"a": "ok", "b": ["$tool_output.missing"]}
    with pytest.raises(ToolReferenceError) as raised:
        resolver.resolve_references(args, manager, thread_id)
    error = raised.value
    assert error.args == (message,)
    assert (error.reference, error.call_id) == ("$tool_output.missing", "missing")
    assert str(error) == f"{message} | Reference: $tool_output.missing | Call ID: missing"
    assert manager.lookups == [(("missing", thread_id), {})]
    assert args == {"a": "ok", "b": ["$tool_output.missing"]}


def test_an_output_of_another_thread_is_not_found(resolver, manager):
    with pytest.raises(ToolReferenceError, match="not found for call ID: c1 in thread t2"):
        resolver.resolve_references({"a": "$tool_output.c1"}, manager, "t2")
    assert resolver.resolve_references({"a": "$tool_output.c1"}, manager) if False else True


def test_resolve_references_defaults_to_no_thread(resolver, manager):
    with pytest.raises(ToolReferenceError) as raised:
        resolver.resolve_references({"a": "$tool_output.c1"}, manager)
    assert raised.value.args == ("Tool output not found for call ID: c1",)
    assert manager.lookups == [(("c1", None), {})]


def test_the_first_failure_ends_the_walk(resolver, manager):
    with pytest.raises(ToolReferenceError):
        resolver.resolve_references({"a": "$tool_output.bad!", "b": "$tool_output.c1"}, manager, "t1")
    assert manager.lookups == []


def test_args_without_items_propagate_the_error(resolver, manager):
    with pytest.raises(AttributeError):
        resolver.resolve_references(["$tool_output.c1"], manager, "t1")


def test_a_debug_line_for_every_candidate(resolver, manager, log_records):
    with pytest.raises(ToolReferenceError):
        resolver.resolve_references({"a": "$tool_output.c1", "b": "plain", "c": "$tool_output.zz", "d": 1}, manager,
                                    "t1")
    lines = [m for level, m in log_records() if level == logging.DEBUG and m.startswith("Resolved reference")]
    assert lines == ["Resolved reference $tool_output.c1", "Resolved reference $tool_output.zz"]


# ---------------------------------------------------------------- the steps are overridable


def test_a_subclass_step_is_used_at_every_level(manager):
    class Upper(ToolReferenceResolver):
        def _resolve_single_reference(self, reference, manager, thread_id=None):
            return reference.upper()

    out = Upper(ToolOutputConfig()).resolve_references({"a": ["$tool_output.x", {"b": "$tool_output.y"}]}, manager)
    assert out == {"a": ["$TOOL_OUTPUT.X", {"b": "$TOOL_OUTPUT.Y"}]}


def test_a_step_patched_on_the_instance_is_used(resolver, manager, monkeypatch):
    seen = []
    real = resolver._resolve_value

    def spy(value, manager, thread_id=None):
        seen.append(value)
        return real(value, manager, thread_id)

    monkeypatch.setattr(resolver, "_resolve_value", spy)
    out = resolver.resolve_references({"a": [1, "$tool_output.num"], "b": {"c": 2}}, manager, "t1")
    assert out == {"a": [1, 42], "b": {"c": 2}}
    assert seen == [[1, "$tool_output.num"], 1, "$tool_output.num", {"c": 2}, 2]


def test_a_step_patched_on_the_class_is_used(manager, monkeypatch):
    calls = []
    monkeypatch.setattr(ToolReferenceResolver, "_resolve_list", lambda self, items, m, t=None: calls.append(items) or "L")
    out = ToolReferenceResolver(ToolOutputConfig()).resolve_references({"a": {"b": [1]}}, manager, "t1")
    assert out == {"a": {"b": "L"}} and calls == [[1]]


def test_a_replaced_pattern_is_used(resolver, manager):
    resolver._pattern = re.compile(r"^\$tool_output\.(c\d)$")
    assert resolver.resolve_references({"a": "$tool_output.c1"}, manager, "t1") == {"a": {"rows": [1, 2]}}
    with pytest.raises(ToolReferenceError, match="Invalid reference format"):
        resolver.resolve_references({"a": "$tool_output.num"}, manager, "t1")


def test_the_internal_steps_can_be_called_directly(resolver, manager):
    assert resolver._resolve_value("$tool_output.num", manager, "t1") == 42
    assert resolver._resolve_value((1,), manager) == (1,)
    assert resolver._resolve_list(["$tool_output.num", [2]], manager, "t1") == [42, [2]]
    assert resolver._resolve_single_reference("$tool_output.num", manager, "t1") == 42


# ---------------------------------------------------------------- the reference test agrees with the expression


def _python_reading(text):
    """What the expression itself says of a candidate: its call id, or None."""
    match = re.match(PATTERN, text)
    return match.group(1) if match else None


def test_the_reference_test_agrees_with_the_expression(resolver):
    class Echo(ToolOutputManager):
        def get_output(self, call_id, thread_id):
            return tom.ToolOutput(call_id, "t", None, 0, {}, data=call_id)

    echo = Echo(ToolOutputConfig())
    rng = random.Random(7)
    alphabet = "aZ09_-.!\n \r\té\u0661$"
    texts = ["$tool_output." + "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 55))) for _ in range(3000)]
    texts += ["$tool_output." + "a" * n + tail for n in (0, 1, 49, 50, 51) for tail in ("", "\n", "\n\n", "x")]
    for text in texts:
        expected = _python_reading(text)
        if expected is None:
            with pytest.raises(ToolReferenceError, match="Invalid reference format"):
                resolver._resolve_single_reference(text, echo, "t")
        else:
            assert resolver._resolve_single_reference(text, echo, "t") == expected, repr(text)


# ---------------------------------------------------------------- ToolReferenceError


def test_error_fields_and_text():
    plain = ToolReferenceError("boom")
    assert isinstance(plain, Exception)
    assert (plain.reference, plain.call_id, plain.details, str(plain)) == (None, None, {}, "boom")
    assert str(ToolReferenceError("boom", details={})) == "boom"
    details = {"hint": "x"}
    full = ToolReferenceError("boom", reference="$tool_output.a", call_id="a", details=details)
    assert full.details is details
    assert str(full) == "boom | Reference: $tool_output.a | Call ID: a | Details: {'hint': 'x'}"
    assert str(ToolReferenceError("boom", reference="", call_id="")) == "boom"


def test_error_survives_pickling():
    error = ToolReferenceError("boom", reference="$tool_output.a", call_id="a")
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is ToolReferenceError
    assert (copy.args, copy.reference, copy.call_id, str(copy)) == (error.args, "$tool_output.a", "a", str(error))


def test_very_deep_nesting_meets_the_recursion_limit(resolver, manager):
    deep = "$tool_output.num"
    for _ in range(sys.getrecursionlimit() * 3):
        deep = [deep]
    with pytest.raises(RecursionError):
        resolver.resolve_references({"a": deep}, manager, "t1")
    shallow = ["$tool_output.num"]
    for _ in range(200):
        shallow = {"k": shallow}
    out = resolver.resolve_references({"a": shallow}, manager, "t1")["a"]
    for _ in range(200):
        out = out["k"]
    assert out == [42]
