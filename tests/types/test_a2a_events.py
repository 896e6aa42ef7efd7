import enum
import json
import pickle
import typing

import pytest

from vesk_agents.types.a2a_events import A2AEvent, A2AStreamEventType, ToolCallInfo, ToolResultInfo

MEMBERS = [
    ("STATUS_UPDATE", "status_update"),
    ("CONTENT_CHUNK", "content_chunk"),
    ("FINAL_RESPONSE", "final_response"),
    ("TOOL_CALL", "tool_call"),
    ("TOOL_RESULT", "tool_result"),
    ("ERROR", "error"),
]

EVENT_KEYS = [
    "event_type",
    "content",
    "metadata",
    "tool_info",
    "is_final",
    "artifacts",
    "references",
    "step_usage",
    "total_usage",
    "thinking_and_activity_info",
]
OPTIONAL_KEYS = {"tool_info", "artifacts", "references", "step_usage", "total_usage", "thinking_and_activity_info"}


def test_event_type_is_a_plain_enum_with_members_in_order():
    assert A2AStreamEventType.__bases__ == (enum.Enum,)
    assert not issubclass(A2AStreamEventType, str)
    assert [(m.name, m.value) for m in A2AStreamEventType] == MEMBERS
    assert A2AStreamEventType.__module__ == "vesk_agents.types.a2a_events"


@pytest.mark.parametrize("name, value", MEMBERS)
def test_member_lookup_by_value_and_by_name(name, value):
    member = A2AStreamEventType[name]
    assert A2AStreamEventType(value) is member
    assert member.value == value
    assert member != value and value != member


@pytest.mark.parametrize("text", ["TOOL_RESULT", "Tool_Result", "", "tool-result", "status"])
def test_calling_with_a_text_that_is_no_value_raises(text):
    with pytest.raises(ValueError):
        A2AStreamEventType(text)


def test_members_are_not_found_under_their_texts():
    by_type = {A2AStreamEventType.ERROR: "failed"}
    assert A2AStreamEventType.ERROR != "error"
    assert "error" not in by_type
    assert by_type.get("error") is None


def test_members_pickle_by_reference():
    assert pickle.loads(pickle.dumps(A2AStreamEventType.TOOL_CALL)) is A2AStreamEventType.TOOL_CALL


@pytest.mark.parametrize(
    "typed_dict, keys",
    [
        (A2AEvent, EVENT_KEYS),
        (ToolCallInfo, ["tool_calls", "status"]),
        (ToolResultInfo, ["name", "args", "output", "execution_time"]),
    ],
)
def test_typed_dicts_are_total_with_keys_in_order(typed_dict, keys):
    assert list(typed_dict.__annotations__) == keys
    assert typed_dict.__total__ is True
    assert typed_dict.__required_keys__ == frozenset(keys)
    assert typed_dict.__optional_keys__ == frozenset()
    assert typed_dict.__module__ == "vesk_agents.types.a2a_events"


def test_event_key_types_admit_none_exactly_for_six_keys():
    hints = typing.get_type_hints(A2AEvent)
    assert hints["event_type"] is A2AStreamEventType
    assert hints["content"] is str
    assert hints["is_final"] is bool
    assert hints["metadata"] == dict[str, typing.Any]
    admits_none = {key for key, hint in hints.items() if type(None) in typing.get_args(hint)}
    assert admits_none == OPTIONAL_KEYS
    assert hints["artifacts"] == typing.Optional[list[dict[str, typing.Any]]]
    assert hints["references"] == typing.Optional[list[typing.Any]]


def test_tool_info_key_types():
    assert typing.get_type_hints(ToolCallInfo) == {"tool_calls": list[dict[str, typing.Any]], "status": str}
    assert typing.get_type_hints(ToolResultInfo) == {
        "name": str,
        "args": dict[str, typing.Any],
        "output": str,
        "execution_time": typing.Optional[float],
    }


def test_event_without_optional_keys_reads_as_none():
    event = A2AEvent(event_type=A2AStreamEventType.STATUS_UPDATE, content="Working", metadata={}, is_final=False)
    assert type(event) is dict
    for key in ("thinking_and_activity_info", "step_usage", "total_usage"):
        assert event.get(key) is None


def test_event_serialises_as_json_only_with_the_member_value():
    event = A2AEvent(
        event_type=A2AStreamEventType.FINAL_RESPONSE,
        content="done",
        metadata={"step_id": "s1"},
        tool_info=None,
        is_final=True,
        artifacts=[],
        references=[],
        step_usage=None,
        total_usage={"input_tokens": 1},
        thinking_and_activity_info=None,
    )
    with pytest.raises(TypeError):
        json.dumps(event)
    event["event_type"] = event["event_type"].value
    assert json.loads(json.dumps(event))["event_type"] == "final_response"
