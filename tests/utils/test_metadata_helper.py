"""The step-metadata vocabulary (keys, kinds, statuses, default texts, records) and the builders
create_metadata and create_status_update_metadata."""

import enum
import json
import logging

import pytest

from vesk_agents.utils import metadata_helper as mh
from vesk_agents.utils.metadata_helper import (
    DefaultStepMessages,
    Kind,
    MetadataFieldKeys,
    Status,
    create_metadata,
    create_status_update_metadata,
)

FINAL_TEXT = "Agent thinking and activity finished"
DEFAULT_TEXT = "Performing agent tasks"


# ---------------------------------------------------------------- vocabulary


@pytest.mark.parametrize(
    "enumeration, members, doc",
    [
        (
            MetadataFieldKeys,
            [
                ("KIND", "kind"),
                ("STATUS", "status"),
                ("TIME", "time"),
                ("MESSAGE", "message"),
                ("TOOL_INFO", "tool_info"),
                ("REFERENCES", "references"),
                ("THINKING_AND_ACTIVITY_INFO", "thinking_and_activity_info"),
                ("STEP_USAGE", "step_usage"),
                ("TOTAL_USAGE", "total_usage"),
            ],
            "Enumeration of standard metadata field keys used in A2A events.",
        ),
        (
            Kind,
            [
                ("AGENT_STEP", "agent_step"),
                ("AGENT_THINKING_STEP", "agent_thinking_step"),
                ("FINAL_RESPONSE", "final_response"),
                ("FINAL_THINKING_STEP", "final_agent_thinking_step"),
                ("AGENT_DEFAULT", "agent_default"),
            ],
            "Constants for metadata kind values.",
        ),
        (
            Status,
            [("RUNNING", "running"), ("FINISHED", "finished"), ("STOPPED", "stopped")],
            "Constants for metadata status values.",
        ),
        (
            DefaultStepMessages,
            [("EN", "Performing agent tasks"), ("ID", "Melakukan tugas agen")],
            "Constants for default step indicator messages.",
        ),
    ],
)
def test_string_enumerations(enumeration, members, doc):
    assert issubclass(enumeration, enum.StrEnum)
    assert [(m.name, m.value) for m in enumeration] == members
    assert enumeration.__doc__ == doc
    assert enumeration.__module__ == "vesk_agents.utils.metadata_helper"
    for name, value in members:
        member = enumeration[name]
        assert member == value and str(member) == value and f"{member}" == value
        assert hash(member) == hash(value)
        assert {value: 1}[member] == 1


def test_usage_keys_come_from_the_token_usage_module():
    from vesk_agents.utils import token_usage_helper

    assert MetadataFieldKeys.STEP_USAGE == token_usage_helper.STEP_USAGE_KEY
    assert MetadataFieldKeys.TOTAL_USAGE == token_usage_helper.TOTAL_USAGE_KEY
    assert mh.STEP_USAGE_KEY is token_usage_helper.STEP_USAGE_KEY


def test_constants():
    assert mh.THINKING_DATA_TYPE == "thinking"
    assert mh.FINAL_AGENT_THINKING_FINISHED_CONTENT == FINAL_TEXT
    assert list(mh.FINAL_THINKING_AND_ACTIVITY_INFO.items()) == [
        ("data_type", "thinking"),
        ("data_value", "**All process has finished**\n\nThe tasks have been finished."),
    ]
    assert list(mh.DEFAULT_THINKING_AND_ACTIVITY_INFO.items()) == [
        ("data_type", "thinking"),
        ("data_value", "**Performing agent tasks**\n\nProcessing the tasks."),
    ]


def test_module_definition_order():
    names = [
        n
        for n in vars(mh)
        if n in {"logger", "THINKING_DATA_TYPE", "DELEGATE_PREFIX", "DefaultStepMessages", "MetadataFieldKeys",
                 "MetadataTimeTracker", "_create_message_metadata", "create_status_update_metadata",
                 "create_tool_processing_metadata", "_format_name"}
    ]  # fmt: skip
    assert names == [
        "logger",
        "THINKING_DATA_TYPE",
        "DELEGATE_PREFIX",
        "DefaultStepMessages",
        "MetadataFieldKeys",
        "MetadataTimeTracker",
        "_create_message_metadata",
        "create_status_update_metadata",
        "create_tool_processing_metadata",
        "_format_name",
    ]


def test_module_logger():
    assert isinstance(mh.logger, logging.Logger)
    assert mh.logger.name == "vesk_agents.utils.metadata_helper"


# ---------------------------------------------------------------- records


def test_message_pair():
    assert list(mh._create_message_metadata().items()) == [("en", DEFAULT_TEXT), ("id", "Melakukan tugas agen")]
    assert type(mh._create_message_metadata()["en"]) is str  # the value, not the member
    assert mh._create_message_metadata("a", id_content="b") == {"en": "a", "id": "b"}


def test_thinking_info():
    assert list(mh._create_thinking_info("text").items()) == [("data_type", "thinking"), ("data_value", "text")]
    assert mh._create_thinking_info("a") is not mh._create_thinking_info("a")


# ---------------------------------------------------------------- create_metadata


def test_create_metadata_defaults():
    result = create_metadata()
    assert list(result.items()) == [
        ("kind", "agent_default"),
        ("message", {"en": "", "id": ""}),
        ("status", "running"),
    ]
    # The builders store members.
    assert all(type(k) is MetadataFieldKeys for k in result)
    assert result["kind"] is Kind.AGENT_DEFAULT and result["status"] is Status.RUNNING


def test_create_metadata_for_a_text():
    assert create_metadata("Looking up the weather") == {
        "kind": "agent_default",
        "message": {"en": "Looking up the weather", "id": "Looking up the weather"},
        "status": "running",
    }


def test_final_answer_takes_the_default_message_pair():
    result = create_metadata("The answer is 42", is_final=True)
    assert list(result.items()) == [
        ("kind", "final_response"),
        ("message", {"en": DEFAULT_TEXT, "id": "Melakukan tugas agen"}),
        ("status", "finished"),
    ]
    assert result["status"] is Status.FINISHED


@pytest.mark.parametrize(
    "status, is_final, expected",
    [
        (Status.STOPPED, True, Status.STOPPED),
        (Status.FINISHED, True, Status.FINISHED),
        ("running", True, Status.FINISHED),
        ("custom", True, "custom"),
        (None, True, None),
        ("running", False, "running"),
        (Status.STOPPED, False, Status.STOPPED),
    ],
)
def test_status_handling(status, is_final, expected):
    result = create_metadata("x", status=status, is_final=is_final)
    assert result["status"] == expected
    assert type(result["status"]) is type(expected)


def test_truth_value_of_is_final():
    assert create_metadata("x", Status.RUNNING, 1)["kind"] == "final_response"
    assert create_metadata("x", Status.RUNNING, "")["kind"] == "agent_default"


def test_existing_metadata_wins_and_keeps_positions():
    existing = {"kind": "custom_kind", "agent_name": "Bot"}
    result = create_metadata("hello", existing_metadata=existing)
    assert list(result.items()) == [
        ("kind", "custom_kind"),
        ("message", {"en": "hello", "id": "hello"}),
        ("status", "running"),
        ("agent_name", "Bot"),
    ]
    assert existing == {"kind": "custom_kind", "agent_name": "Bot"}
    # The generated key object stays; only the value is replaced.
    assert type(next(iter(result))) is MetadataFieldKeys


def test_existing_metadata_is_shared_shallowly():
    nested = {"tool_calls": []}
    result = create_metadata("x", existing_metadata={"tool_info": nested})
    assert result["tool_info"] is nested


@pytest.mark.parametrize("existing", [{}, [("kind", "x")], "kind", 5, None])
def test_existing_metadata_that_is_not_a_non_empty_dict_is_ignored(existing):
    assert list(create_metadata("x", existing_metadata=existing)) == ["kind", "message", "status"]


def test_dict_subclass_is_laid_over():
    class Meta(dict):
        pass

    assert create_metadata("x", existing_metadata=Meta(status="finished"))["status"] == "finished"


def test_positional_parameters():
    result = create_metadata("x", Status.FINISHED, False, {"extra": 1})
    assert result["status"] == "finished" and result["extra"] == 1


# ---------------------------------------------------------------- create_status_update_metadata


def test_thinking_finished_ignores_custom_metadata():
    result = create_status_update_metadata(FINAL_TEXT, {"status": "running", "time": 3.0})
    assert list(result.items()) == [
        ("kind", "final_agent_thinking_step"),
        ("thinking_and_activity_info", mh.FINAL_THINKING_AND_ACTIVITY_INFO),
    ]
    assert result["thinking_and_activity_info"] is mh.FINAL_THINKING_AND_ACTIVITY_INFO


def test_default_step():
    result = create_status_update_metadata(DEFAULT_TEXT)
    assert list(result.items()) == [
        ("kind", "agent_step"),
        ("message", {"en": DEFAULT_TEXT, "id": "Melakukan tugas agen"}),
        ("status", "running"),
        ("time", 0.0),
    ]
    assert type(result["time"]) is float


@pytest.mark.parametrize(
    "custom, expected_time, extra",
    [({"time": 2.5}, 2.5, []), ({"agent_name": "Bot"}, 0.0, [("agent_name", "Bot")]), ([("time", 9)], 0.0, [])],
)
def test_default_step_with_custom_metadata(custom, expected_time, extra):
    result = create_status_update_metadata(DEFAULT_TEXT, custom)
    assert result["time"] == expected_time
    assert list(result.items())[4:] == extra


@pytest.mark.parametrize(
    "text",
    ["performing agent tasks", "Performing agent tasks.", "Performing agent tasks ", "Agent thinking", ""],
)
def test_other_texts_become_default_metadata(text):
    assert create_status_update_metadata(text) == {
        "kind": "agent_default",
        "message": {"en": text, "id": text},
        "status": "running",
    }


def test_other_text_with_custom_metadata():
    result = create_status_update_metadata("Working", {"status": "finished", "agent_name": "Bot"})
    assert list(result.items()) == [
        ("kind", "agent_default"),
        ("message", {"en": "Working", "id": "Working"}),
        ("status", "finished"),
        ("agent_name", "Bot"),
    ]


@pytest.mark.parametrize("custom", [None, {}])
def test_other_text_without_custom_metadata_equals_create_metadata(custom):
    assert create_status_update_metadata("Working", custom) == create_metadata("Working")


def test_other_text_lays_any_mapping_over():
    import types

    result = create_status_update_metadata("Working", types.MappingProxyType({"status": "finished"}))
    assert result["status"] == "finished"


def test_other_text_with_a_non_mapping_raises_type_error():
    with pytest.raises(TypeError, match="'list' object is not a mapping"):
        create_status_update_metadata("Working", [("status", "finished")])


def test_builders_do_not_change_their_inputs():
    custom = {"status": "finished"}
    create_status_update_metadata("Working", custom)
    create_status_update_metadata(DEFAULT_TEXT, custom)
    assert custom == {"status": "finished"}


@pytest.mark.parametrize(
    "build",
    [
        lambda: create_metadata("x", is_final=True),
        lambda: create_status_update_metadata(FINAL_TEXT),
        lambda: create_status_update_metadata(DEFAULT_TEXT),
        lambda: create_status_update_metadata("other", {"status": Status.FINISHED}),
    ],
)
def test_results_dump_as_plain_json(build):
    dumped = json.loads(json.dumps(build()))
    assert all(type(k) is str for k in dumped)
    assert all(type(v) in (str, float, dict) for v in dumped.values())
    assert json.dumps(build()) == json.dumps(json.loads(json.dumps(build())))


def test_builders_never_log(caplog):
    caplog.set_level(logging.DEBUG)
    create_metadata("x", is_final=True)
    create_status_update_metadata(DEFAULT_TEXT, {"time": 1.0})
    assert caplog.records == []
