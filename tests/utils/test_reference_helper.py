"""References: the graph-state reducer, validation with de-duplication by content, serialisation
for metadata and extraction from a sub-agent's run result, on vesk_core Chunk records."""

import logging
import operator
from types import SimpleNamespace
from typing import Annotated

import pytest
from langgraph.graph import END, START, StateGraph
from typing_extensions import TypedDict
from vesk_core.schema import Chunk

from vesk_agents.utils import reference_helper as rh
from vesk_agents.utils.reference_helper import (
    add_references_chunks,
    extract_references_from_agent_response,
    serialize_references_for_metadata,
    validate_references,
)

LOGGER = "vesk_agents.utils.reference_helper"


def chunk(content="abc", **metadata):
    return Chunk(content=content, metadata=metadata)


class SubChunk(Chunk):
    pass


def test_module_logger_is_a_standard_named_logger():
    assert rh.logger is logging.getLogger(LOGGER)


# ---------------------------------------------------------------- reducer


def test_reducer_with_null_left():
    c = chunk()
    result = add_references_chunks(None, [c])
    assert result == [c] and result[0] is c


def test_reducer_with_a_text_right():
    c = chunk()
    left = [c]
    result = add_references_chunks(left, "text")
    assert result == [c] and result is not left


def test_reducer_keeps_duplicates_and_drops_foreign_items():
    c = chunk()
    result = add_references_chunks([c, {"content": "abc", "metadata": {}}], [c, "x", 3])
    assert result == [c, c] and result[0] is c and result[1] is c


@pytest.mark.parametrize(
    "left, right",
    [([], []), ((chunk(),), []), ([], (chunk(),)), ({"a": chunk()}, None), (None, None), ("abc", b"abc")],
)
def test_reducer_counts_non_lists_as_empty(left, right):
    result = add_references_chunks(left, right)
    assert result == [] and type(result) is list


def test_reducer_accepts_list_subclasses_and_chunk_subclasses():
    class Refs(list):
        pass

    s = SubChunk(content="x")
    assert add_references_chunks(Refs([s]), [chunk("y")])[0] is s


def test_reducer_result_is_always_new():
    left, right = [chunk("a")], [chunk("b")]
    assert add_references_chunks(left, []) is not left
    assert add_references_chunks([], right) is not right
    assert add_references_chunks(left, right) == left + right


def test_reducer_in_a_graph():
    class State(TypedDict):
        references: Annotated[list[Chunk], add_references_chunks]
        steps: Annotated[int, operator.add]

    first, second = chunk("one"), chunk("two")
    graph = StateGraph(State)
    graph.add_node("a", lambda s: {"references": [first, "dropped"], "steps": 1})
    graph.add_node("b", lambda s: {"references": [second, first], "steps": 1})
    graph.add_edge(START, "a")
    graph.add_edge("a", "b")
    graph.add_edge("b", END)
    final = graph.compile().invoke({"references": [], "steps": 0})
    assert final["references"] == [first, second, first]


# ---------------------------------------------------------------- validation


@pytest.mark.parametrize("references", [None, [], (), ""])
def test_nothing_to_validate(references, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert validate_references(references) == []
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.DEBUG, "No references to deduplicate")]


def test_first_of_each_content_wins_silently(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    first, again = chunk("same", source="a"), chunk("same", source="b")
    assert validate_references([first, again]) == [first]
    assert validate_references([first, again])[0] is first
    assert caplog.records == []


def test_text_and_bytes_are_different_contents():
    text, raw = chunk("abc"), chunk(b"abc")
    assert validate_references([text, raw, chunk(b"abc")]) == [text, raw]


def test_order_of_first_appearance():
    a, b, c = chunk("a"), chunk("b"), chunk("c")
    assert validate_references([b, a, b, c, a]) == [b, a, c]


@pytest.mark.parametrize(
    "content, metadata, text",
    [
        (3, {}, "Skipping reference with invalid content/metadata: <class 'int'>, <class 'dict'>"),
        ("abc", None, "Skipping reference with invalid content/metadata: <class 'str'>, <class 'NoneType'>"),
        (["x"], "m", "Skipping reference with invalid content/metadata: <class 'list'>, <class 'str'>"),
    ],
)
def test_invalid_chunks_are_dropped(content, metadata, text, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    bad = Chunk(content=content)
    bad.metadata = metadata
    good = chunk("ok")
    assert validate_references([bad, good]) == [good]
    assert [r.getMessage() for r in caplog.records] == [text]


def test_non_chunk_items_are_dropped(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert validate_references([{"content": "abc", "metadata": {}}]) == []
    assert [r.getMessage() for r in caplog.records] == ["Skipping non-Chunk reference: <class 'dict'>"]


def test_validation_accepts_other_iterables_and_subclasses():
    s = SubChunk(content="x")
    assert validate_references((s, chunk("x"))) == [s]
    assert validate_references(iter([chunk("y")]))[0].content == "y"


def test_validation_raises_for_a_true_non_iterable():
    with pytest.raises(TypeError):
        validate_references(5)


# ---------------------------------------------------------------- serialisation


def test_serialize_items():
    c = chunk("abc", page=1)
    plain = SimpleNamespace(title="t")
    result = serialize_references_for_metadata([c, "text", 3, plain, {"k": 1}, None])
    assert result == [{"content": "abc", "metadata": {"page": 1}}, "text", "3", {"title": "t"}, "{'k': 1}", "None"]
    assert result[3] is plain.__dict__


def test_serialize_keeps_bytes_in_python_mode():
    assert serialize_references_for_metadata([chunk(b"\x00raw")]) == [{"content": b"\x00raw", "metadata": {}}]


def test_serialize_keeps_duplicates_and_needs_an_iterable():
    c = chunk()
    assert len(serialize_references_for_metadata([c, c])) == 2
    with pytest.raises(TypeError):
        serialize_references_for_metadata(None)


# ---------------------------------------------------------------- extraction


def test_extract_from_a_run_result():
    a, b = chunk("a"), chunk("b")
    result = {"output": "x", "full_final_state": {"references": [a, "junk", b, chunk("a")]}}
    assert extract_references_from_agent_response(result) == [a, b]


@pytest.mark.parametrize(
    "result",
    [
        "not a mapping",
        None,
        {"output": "x"},
        {"full_final_state": "state"},
        {"full_final_state": {}},
        {"full_final_state": {"references": None}},
        {"full_final_state": {"references": (chunk(),)}},
        {"full_final_state": {"references": []}},
        {"full_final_state": {"references": ["only", {"junk": 1}]}},
    ],
)
def test_extract_gives_none(result):
    assert extract_references_from_agent_response(result) is None


def test_extract_logs_a_failed_validation(monkeypatch, caplog):
    def failing(references):
        raise RuntimeError("broken chunk")

    monkeypatch.setattr(rh, "validate_references", failing)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    assert extract_references_from_agent_response({"full_final_state": {"references": [chunk()]}}) is None
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, "ExtractRefFromAgentResponse: Error validating references: broken chunk")
    ]
