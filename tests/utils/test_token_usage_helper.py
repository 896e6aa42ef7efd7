"""Token usage: the keys, the reducer of the graph state's total usage and the four extractors,
on real LangChain messages and LangGraph commands and graphs."""

import inspect
from types import SimpleNamespace
from typing import Annotated, Optional

import pytest
from langchain_core.messages import AIMessage, HumanMessage, ToolMessage
from langchain_core.messages.ai import UsageMetadata
from langgraph.graph import END, START, StateGraph
from langgraph.types import Command
from typing_extensions import TypedDict

from vesk_agents.utils import token_usage_helper as tu
from vesk_agents.utils.token_usage_helper import (
    add_usage_metadata,
    extract_and_update_token_usage_from_ai_message,
    extract_token_usage_from_agent_response,
    extract_token_usage_from_command,
    extract_token_usage_from_tool_output,
)


def usage(i, o, t, **details):
    out = {"input_tokens": i, "output_tokens": o, "total_tokens": t}
    out.update(details)
    return out


def test_keys():
    assert (tu.USAGE_METADATA_KEY, tu.TOTAL_USAGE_KEY, tu.STEP_USAGE_KEY) == (
        "usage_metadata",
        "total_usage",
        "step_usage",
    )


def test_functions_have_two_positional_parameters_for_the_graph_runtime():
    # LangGraph takes a reducer from the number of positional parameters.
    assert list(inspect.signature(add_usage_metadata).parameters) == [
        "cur_accumulated_token_usage",
        "new_token_usage",
    ]
    assert list(inspect.signature(tu._merge_token_details).parameters) == ["current", "new"]


# ---------------------------------------------------------------- reducer


def test_reduce_none_with_none_is_none():
    assert add_usage_metadata(None, None) is None


@pytest.mark.parametrize("side", ["left", "right"])
def test_a_missing_side_passes_the_other_unchanged(side):
    given = {"input_tokens": 3, "extra": "kept"}  # no normalisation, further keys stay
    result = add_usage_metadata(None, given) if side == "right" else add_usage_metadata(given, None)
    assert result is given
    assert result == {"input_tokens": 3, "extra": "kept"}


@pytest.mark.parametrize(
    "current, new, expected",
    [
        (usage(10, 5, 15), usage(1, 2, 3), usage(11, 7, 18)),
        ({}, {}, usage(0, 0, 0)),
        ({"input_tokens": 4}, {"output_tokens": 1, "other": 9}, usage(4, 1, 0)),
        (
            usage(1, 1, 2, input_token_details={"cache_read": 4}),
            usage(1, 1, 2),
            usage(2, 2, 4, input_token_details={"cache_read": 4}),
        ),
        (
            usage(0, 0, 0, output_token_details={"x": 1}),
            usage(0, 0, 0, output_token_details={"x": 2, "y": 3}),
            usage(0, 0, 0, output_token_details={"x": 3, "y": 3}),
        ),
        (
            usage(0, 0, 0, input_token_details={}, output_token_details={}),
            usage(0, 0, 0, input_token_details={}, output_token_details=None),
            usage(0, 0, 0),
        ),
        (
            usage(0, 0, 0, input_token_details=None),
            usage(0, 0, 0, input_token_details={"audio": 2}),
            usage(0, 0, 0, input_token_details={"audio": 2}),
        ),
    ],
    ids=["counts", "empty", "missing-counts", "one-side-details", "merge", "empty-details", "none-details"],
)
def test_reduce_two_maps(current, new, expected):
    result = add_usage_metadata(current, new)
    assert result == expected
    assert result is not current and result is not new


def test_detail_map_of_one_side_is_a_new_map():
    details = {"cache_read": 4}
    result = add_usage_metadata(usage(1, 0, 1, input_token_details=details), usage(0, 0, 0))
    assert result["input_token_details"] == details
    assert result["input_token_details"] is not details
    assert "output_token_details" not in result


def test_merge_token_details():
    assert tu._merge_token_details({"x": 1}, {"x": 2, "y": 3}) == {"x": 3, "y": 3}
    assert tu._merge_token_details({}, {}) == {}


@pytest.mark.parametrize(
    "current, new, error",
    [
        ({"input_tokens": "3"}, {"input_tokens": 1}, TypeError),
        ({"input_token_details": [1]}, {}, AttributeError),
    ],
)
def test_reducer_does_not_validate(current, new, error):
    with pytest.raises(error):
        add_usage_metadata(current, new)


def test_reducer_accumulates_a_graph_run():
    class State(TypedDict):
        total_usage: Annotated[Optional[UsageMetadata], add_usage_metadata]

    def first(state):
        return {"total_usage": usage(10, 5, 15, input_token_details={"cache_read": 2})}

    def second(state):
        return {"total_usage": usage(1, 2, 3, input_token_details={"cache_read": 1})}

    graph = StateGraph(State)
    graph.add_node("first", first)
    graph.add_node("second", second)
    graph.add_edge(START, "first")
    graph.add_edge("first", "second")
    graph.add_edge("second", END)
    final = graph.compile().invoke({"total_usage": None})
    assert final["total_usage"] == usage(11, 7, 18, input_token_details={"cache_read": 3})


# ---------------------------------------------------------------- AI messages


def test_ai_message_with_usage_gives_its_own_map():
    message = AIMessage(content="hi", usage_metadata=usage(3, 4, 7))
    update = extract_and_update_token_usage_from_ai_message(message)
    assert list(update) == ["total_usage"]
    assert update["total_usage"] is message.usage_metadata


@pytest.mark.parametrize(
    "message",
    [AIMessage(content="hi"), SimpleNamespace(usage_metadata={}), SimpleNamespace(), HumanMessage(content="x")],
    ids=["no-usage", "empty-usage", "no-attribute", "human"],
)
def test_ai_message_without_usage_gives_an_empty_update(message):
    assert extract_and_update_token_usage_from_ai_message(message) == {}


# ---------------------------------------------------------------- tool outputs


def test_tool_output_mapping():
    u = usage(1, 1, 2)
    assert extract_token_usage_from_tool_output({"usage_metadata": u, "result": "x"}) is u
    assert extract_token_usage_from_tool_output({"usage_metadata": None}) is None
    assert extract_token_usage_from_tool_output({"result": "x"}) is None


def test_tool_output_command_and_attribute():
    u = usage(2, 2, 4)
    assert extract_token_usage_from_tool_output(Command(update={"usage_metadata": u})) is u
    assert extract_token_usage_from_tool_output(SimpleNamespace(usage_metadata=u)) is u
    assert extract_token_usage_from_tool_output(SimpleNamespace(usage_metadata=None)) is None
    message = AIMessage(content="x", usage_metadata=usage(1, 2, 3))
    assert extract_token_usage_from_tool_output(message) is message.usage_metadata


@pytest.mark.parametrize("output", ["text", 42, None, ["usage_metadata"]])
def test_tool_output_without_usage(output):
    assert extract_token_usage_from_tool_output(output) is None


# ---------------------------------------------------------------- commands


def tool_message(u=None):
    metadata = {"usage_metadata": u} if u is not None else {}
    return ToolMessage(content="out", tool_call_id="call-1", response_metadata=metadata)


def test_command_update_usage_wins_over_messages():
    u = usage(5, 5, 10)
    command = Command(update={"usage_metadata": u, "messages": [tool_message(usage(1, 1, 2))]})
    assert extract_token_usage_from_command(command) is u


@pytest.mark.parametrize(
    "update",
    [None, {}, {"messages": []}, {"messages": None}, {"result": "x"}, {"messages": [tool_message()]}],
    ids=["none", "empty", "no-messages", "null-messages", "no-key", "messages-without-usage"],
)
def test_command_without_usage(update):
    assert extract_token_usage_from_command(Command(update=update)) is None


def test_command_sums_its_messages_usages():
    u1, u3 = usage(1, 2, 3), usage(10, 20, 30, output_token_details={"reasoning": 5})
    third = AIMessage(content="", response_metadata={"usage_metadata": u3})
    command = Command(update={"messages": [tool_message(u1), tool_message(), third]})
    assert extract_token_usage_from_command(command) == usage(11, 22, 33, output_token_details={"reasoning": 5})


def test_command_with_one_usage_gives_that_map():
    u1 = usage(1, 2, 3)
    assert extract_token_usage_from_command(Command(update={"messages": [tool_message(u1), tool_message()]})) is u1


def test_command_usage_folds_through_the_module_reducer(monkeypatch):
    calls = []
    monkeypatch.setattr(tu, "add_usage_metadata", lambda a, b: calls.append((a, b)) or b)
    u1, u2 = usage(1, 1, 2), usage(2, 2, 4)
    extract_token_usage_from_command(Command(update={"messages": [tool_message(u1), tool_message(u2)]}))
    assert calls == [(None, u1), (u1, u2)]


@pytest.mark.parametrize(
    "command",
    [Command(update=[("messages", [])]), Command(update={"messages": [{"response_metadata": {}}]})],
    ids=["update-not-a-mapping", "message-without-response-metadata"],
)
def test_command_of_the_wrong_shape_raises_attribute_error(command):
    with pytest.raises(AttributeError):
        extract_token_usage_from_command(command)


def test_object_without_update_counts_as_empty():
    assert extract_token_usage_from_command(SimpleNamespace()) is None


# ---------------------------------------------------------------- agent responses


def test_agent_response_total_usage():
    u = usage(7, 8, 15)
    assert extract_token_usage_from_agent_response({"output": "x", "full_final_state": {"total_usage": u}}) is u


@pytest.mark.parametrize(
    "response",
    [
        {"full_final_state": {"total_usage": None}},
        {"full_final_state": {"messages": []}},
        {"output": "x"},
        {"full_final_state": "not a mapping"},
        {"full_final_state": None},
        "text",
        None,
        [("full_final_state", {"total_usage": usage(1, 1, 2)})],
    ],
)
def test_agent_response_without_usage(response):
    assert extract_token_usage_from_agent_response(response) is None


def test_nothing_is_logged(caplog):
    caplog.set_level("DEBUG")
    add_usage_metadata(usage(1, 1, 2), usage(1, 1, 2))
    extract_token_usage_from_command(Command(update={"messages": [tool_message()]}))
    assert caplog.records == []


def test_module_imports():
    assert tu.AIMessage is AIMessage
    assert tu.UsageMetadata is UsageMetadata
    assert tu.Command is Command
    assert [n for n in vars(tu) if n.startswith(("add_", "_merge", "extract"))] == [
        "add_usage_metadata",
        "_merge_token_details",
        "extract_and_update_token_usage_from_ai_message",
        "extract_token_usage_from_tool_output",
        "extract_token_usage_from_command",
        "extract_token_usage_from_agent_response",
    ]
