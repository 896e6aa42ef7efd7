"""Tool-step thinking metadata and display names (create_tool_processing_metadata and the
functions behind it)."""

import random
import re

import pytest

from vesk_agents.utils import metadata_helper as mh
from vesk_agents.utils.metadata_helper import Kind, create_tool_processing_metadata

RUNNING = "**Processing Agent with Tools**\n\nRunning tool {tool_name}"
COMPLETE = "**Tool Execution Complete**\n\nOutput received from {tool_name}"
DELEGATING = "**Delegating to Subagent**\n\nHanding over the process to subagent {agent_name} for execution."
SUBAGENT_DONE = "**Subagent Execution Complete**\n\nOutput received from subagent {agent_name}"
MIXED = (
    "**Processing with Tools and Subagents**\n\nRunning tools: {tool_names} and delegating to subagents: {agent_names}"
)


def thinking(text):
    return {"data_type": "thinking", "data_value": text}


def record_of(tool_info):
    return create_tool_processing_metadata({"tool_info": tool_info})["thinking_and_activity_info"]


def test_texts():
    assert mh.DELEGATE_PREFIX == "delegate_to_"
    assert mh.TOOL_EXECUTION_RUNNING_TEMPLATE == RUNNING
    assert mh.TOOL_EXECUTION_COMPLETE_TEMPLATE == COMPLETE
    assert mh.SUBAGENT_DELEGATION_TEMPLATE == DELEGATING
    assert mh.SUBAGENT_COMPLETE_TEMPLATE == SUBAGENT_DONE
    assert mh.MIXED_EXECUTION_TEMPLATE == MIXED


# ---------------------------------------------------------------- display names


@pytest.mark.parametrize(
    "name, remove, expected",
    [
        ("get_weather", False, "Get Weather"),
        ("table_generator", False, "Table Generator"),
        ("get__weather", False, "Get Weather"),
        ("getWeather", False, "Get Weather"),
        ("TableAgent", False, "Table Agent"),
        ("JSONParser", False, "JSON Parser"),
        ("XMLReader", False, "XML Reader"),
        ("getXMLResponse", False, "Get XML Response"),
        ("fetch_XMLData", False, "Fetch XML Data"),
        ("calculate_BMI", False, "Calculate BMI"),
        ("BMI_calculator", False, "BMI Calculator"),
        ("ai_Agent", False, "Ai Agent"),
        ("MY_TOOL", False, "MY TOOL"),
        ("v2Model", False, "V2 Model"),
        ("Agent2Agent", False, "Agent2 Agent"),
        ("tool_v2", False, "Tool V2"),
        ("JSONparser", False, "JSO Nparser"),
        ("mIxEd", False, "M Ix Ed"),
        ("weather-agent", False, "Weather-agent"),
        ("Weather-Agent", False, "Weather-agent"),
        ("delegate_to_WeatherAgent", False, "Delegate To Weather Agent"),
        ("delegate_to_WeatherAgent", True, "Weather Agent"),
        ("delegate_to_TableAgent", True, "Table Agent"),
        ("delegate_to_weather_agent", True, "Weather Agent"),
        ("team_delegate_to_bot", True, "Team Bot"),
        ("", False, ""),
        ("delegate_to_", True, ""),
        ("  spaced   out  ", False, "Spaced Out"),
        ("X1", False, "X1"),
        ("a.b_c", False, "A.b C"),
    ],
)
def test_format_name(name, remove, expected):
    assert mh._format_name(name, remove_delegate_prefix=remove) == expected
    if not remove:
        assert mh._format_name(name) == expected


def reference_format_name(name, remove_delegate_prefix=False):
    """The display-name rule written with the interpreter's own str and re."""
    if remove_delegate_prefix:
        name = name.replace("delegate_to_", "")
    name = name.replace("_", " ")
    if name == name.lower():
        return " ".join(word.capitalize() for word in name.split())
    name = re.sub(r"(?<=[a-z0-9])(?=[A-Z])", " ", name)
    name = re.sub(r"(?<=[A-Z])(?=[A-Z][a-z])", " ", name)
    return " ".join(word if word.isupper() else word.capitalize() for word in name.split())


UNICODE_NAMES = [
    "café_Agent", "ÉCOLE_tool", "straße_Tool", "ǆungla_x", "ǅx", "ΣΑΣ_Σοφία", "ΟΔΟΣ", "İstanbul_Tool",
    "ﬁle_Reader", "日本語ツール", "Ünïcödé", "x\u0301Y", "ＡＢＣｄｅｆ", "tool\u2003name", "a\x1cb", "ᾈ_bird",
    "µ_Units", "\u0130", "ABCdé", "Ǉ", "ǈa", "ǉA",
]  # fmt: skip


@pytest.mark.parametrize("name", UNICODE_NAMES)
@pytest.mark.parametrize("remove", [False, True])
def test_format_name_follows_str_semantics_for_unicode(name, remove):
    assert mh._format_name(name, remove) == reference_format_name(name, remove)


def test_format_name_on_random_text_equals_the_str_rule():
    rng = random.Random(2024)
    alphabet = [chr(c) for c in range(0x20, 0x250)] + list("_ \t\n\x1c\u2003ΣσςİıǅǆǄﬁß日本")
    for _ in range(3000):
        name = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))
        assert mh._format_name(name) == reference_format_name(name), name


def test_format_name_of_a_non_string_uses_its_text_form():
    assert mh._format_name(None) == "None"
    assert mh._format_name(42) == "42"


# ---------------------------------------------------------------- tool names


@pytest.mark.parametrize(
    "tool_info, names",
    [
        ({"name": "get_weather", "output": "sunny"}, ["get_weather"]),
        ({"name": None}, [None]),
        ({"name": "a", "tool_calls": [{"name": "b"}]}, ["a"]),
        ({"tool_calls": [{"name": "a", "args": {}}, {"name": "a"}, {"id": "1"}, "b", {"name": "c"}]}, ["a", "a", "c"]),
        ({"tool_calls": {"name": "a"}}, []),
        ({"tool_calls": []}, []),
        ({"status": "running"}, []),
        (None, []),
        ([{"name": "a"}], []),
        ("name", []),
    ],
)
def test_extract_tool_names(tool_info, names):
    assert mh._extract_tool_names(tool_info) == names


# ---------------------------------------------------------------- metadata


@pytest.mark.parametrize("metadata", [None, {}])
def test_no_metadata_gives_the_default_record(metadata):
    result = create_tool_processing_metadata(metadata)
    assert list(result.items()) == [
        ("kind", "agent_thinking_step"),
        ("thinking_and_activity_info", mh.DEFAULT_THINKING_AND_ACTIVITY_INFO),
    ]
    assert result["thinking_and_activity_info"] is mh.DEFAULT_THINKING_AND_ACTIVITY_INFO
    assert create_tool_processing_metadata() == result


def test_generated_kind_wins_in_its_own_position():
    tool_info = {"tool_calls": [{"name": "get_weather", "args": {"city": "Jakarta"}}], "status": "running"}
    given = {"kind": "final_response", "status": "running", "tool_info": tool_info, "agent_name": "Bot"}
    result = create_tool_processing_metadata(given)
    assert list(result) == ["kind", "status", "tool_info", "agent_name", "thinking_and_activity_info"]
    assert result["kind"] is Kind.AGENT_THINKING_STEP
    assert result["tool_info"] is tool_info
    assert result["thinking_and_activity_info"] == thinking(RUNNING.format(tool_name="Get Weather"))
    assert given["kind"] == "final_response" and "thinking_and_activity_info" not in given


def test_kind_follows_the_copied_entries_when_missing():
    result = create_tool_processing_metadata({"status": "running"})
    assert list(result) == ["status", "kind", "thinking_and_activity_info"]


@pytest.mark.parametrize("existing", [None, {}, {"data_type": "thinking", "data_value": "remote text"}])
def test_a_record_already_present_survives(existing):
    result = create_tool_processing_metadata(
        {"tool_info": {"name": "get_weather", "output": "x"}, "thinking_and_activity_info": existing}
    )
    assert result["thinking_and_activity_info"] is existing


@pytest.mark.parametrize(
    "tool_info, expected",
    [
        ({"name": "get_weather", "output": "sunny"}, COMPLETE.format(tool_name="Get Weather")),
        (
            {"tool_calls": [{"name": "get_weather", "args": {"city": "x"}}], "status": "running"},
            RUNNING.format(tool_name="Get Weather"),
        ),
        (
            {"tool_calls": [{"name": "get_weather"}, {"name": "get_time"}]},
            RUNNING.format(tool_name="Get Weather, Get Time"),
        ),
        (
            {"tool_calls": [{"name": "get_weather"}, {"name": "get_weather"}]},
            RUNNING.format(tool_name="Get Weather, Get Weather"),
        ),
        ({"tool_calls": [{"name": "delegate_to_WeatherAgent"}]}, DELEGATING.format(agent_name="Weather Agent")),
        ({"name": "delegate_to_WeatherAgent", "output": "x"}, SUBAGENT_DONE.format(agent_name="Weather Agent")),
        (
            {"tool_calls": [{"name": "delegate_to_WeatherAgent"}, {"name": "delegate_to_table_agent"}]},
            DELEGATING.format(agent_name="Weather Agent, Table Agent"),
        ),
        (
            {"tool_calls": [{"name": "get_weather"}, {"name": "delegate_to_WeatherAgent"}]},
            MIXED.format(tool_names="Get Weather", agent_names="Weather Agent"),
        ),
        (
            {"tool_calls": [{"name": "get_weather"}, {"name": "delegate_to_WeatherAgent"}], "output": "x"},
            COMPLETE.format(tool_name="Get Weather, Delegate To Weather Agent"),
        ),
        ({"name": "get_weather", "output": None}, COMPLETE.format(tool_name="Get Weather")),
        ({"name": "get_weather", "output": ""}, COMPLETE.format(tool_name="Get Weather")),
        ({"tool_calls": [{"name": "get_weather", "output": "x"}]}, RUNNING.format(tool_name="Get Weather")),
        ({"name": "get_weather", "tool_calls": [{"name": "delegate_to_X"}]}, RUNNING.format(tool_name="Get Weather")),
        ({"name": "DELEGATE_TO_X"}, RUNNING.format(tool_name="DELEGATE TO X")),
        ({"name": "team_delegate_to_bot"}, RUNNING.format(tool_name="Team Delegate To Bot")),
        ({"name": ""}, "**Processing Agent with Tools**\n\nRunning tool "),
        ({"name": "odd{0}{tool_name}"}, RUNNING.format(tool_name="Odd{0}{tool Name}")),
    ],
)
def test_display_texts(tool_info, expected):
    assert record_of(tool_info) == thinking(expected)


@pytest.mark.parametrize(
    "tool_info", [{"tool_calls": []}, {"tool_calls": "get_weather"}, {"tool_calls": [{"id": "1"}, 3]}, None, "x"]
)
def test_no_names_give_the_default_record(tool_info):
    assert record_of(tool_info) is mh.DEFAULT_THINKING_AND_ACTIVITY_INFO


def test_metadata_without_tool_info_gives_the_default_record():
    assert create_tool_processing_metadata({"status": "running"})["thinking_and_activity_info"] is (
        mh.DEFAULT_THINKING_AND_ACTIVITY_INFO
    )


@pytest.mark.parametrize(
    "tool_info, expected",
    [
        ({"name": None, "output": "x"}, COMPLETE.format(tool_name="None")),
        ({"tool_calls": [{"name": 7}, {"name": "delegate_to_Bot"}]}, MIXED.format(tool_names="7", agent_names="Bot")),
        ({"tool_calls": [{"name": ["delegate_to_x"]}]}, RUNNING.format(tool_name="['delegate To X']")),
    ],
)
def test_a_name_that_is_not_a_string_is_an_ordinary_tool(tool_info, expected):
    # A remote agent's odd tool name must not end the conversation.
    assert record_of(tool_info) == thinking(expected)


def test_non_mapping_metadata_raises_type_error():
    with pytest.raises(TypeError):
        create_tool_processing_metadata([("tool_info", {})])


def test_composers_can_be_replaced_through_the_module(monkeypatch):
    monkeypatch.setattr(mh, "_format_name", lambda name, remove_delegate_prefix=False: name.upper())
    assert record_of({"name": "get_weather"}) == thinking(RUNNING.format(tool_name="GET_WEATHER"))


def test_composers_directly():
    assert mh._generate_tool_message(["a_b"], True) == thinking(COMPLETE.format(tool_name="A B"))
    assert mh._generate_subagent_message(["delegate_to_x"], False) == thinking(DELEGATING.format(agent_name="X"))
    assert mh._generate_mixed_message(["a", "b"], ["delegate_to_c"]) == thinking(
        MIXED.format(tool_names="A, B", agent_names="C")
    )


def test_nothing_is_logged(caplog):
    caplog.set_level("DEBUG")
    create_tool_processing_metadata({"tool_info": {"name": None}})
    assert caplog.records == []
