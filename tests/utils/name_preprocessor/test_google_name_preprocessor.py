"""GoogleNamePreprocessor: the first-character rule with its warning, the tool and agent
character sets and the 63-character cut of tool names."""

import logging
import random
import sys

import pytest

from vesk_agents.utils.name_preprocessor import GoogleNamePreprocessor, NamePreprocessor

LOGGER = "vesk_agents.utils.name_preprocessor.google_name_preprocessor"


def warning_for(name):
    return f"Invalid agent name: {name}. Agent name should start with a letter or an underscore."


@pytest.fixture
def google():
    return GoogleNamePreprocessor()


@pytest.fixture
def warnings_logged(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_class_constants(google):
    assert GoogleNamePreprocessor.NAME_SETTINGS == {
        "tool": {"prefix_fix": "Tool_", "regex": "[^a-zA-Z0-9_-]"},
        "agent": {"prefix_fix": "Agent_", "regex": "\\W"},
    }
    assert list(GoogleNamePreprocessor.NAME_SETTINGS) == ["tool", "agent"]
    assert GoogleNamePreprocessor.CUT_OFF_INDEX == 63
    assert [n for n in vars(GoogleNamePreprocessor) if not n.startswith("__") and not n.startswith("_abc")] == [
        "NAME_SETTINGS", "CUT_OFF_INDEX", "_ensure_name_starts_with_letter_or_underscore", "_common_process",
        "sanitize_agent_name", "sanitize_tool_name",
    ]  # fmt: skip


@pytest.mark.parametrize(
    "name, expected, warned",
    [
        ("get weather", "get_weather", False),
        ("1st tool", "Tool_1st_tool", True),
        ("", "Tool", True),
        ("***", "Tool", True),
        ("  lead", "Tool_lead", True),
        ("-x", "Tool_-x", True),
        ("__init__", "_init", False),
        ("tool__", "tool", False),
        ("my__tool", "my_tool", False),
        ("éclair", "_clair", False),
        ("Café Agent", "Caf_Agent", False),
        ("a" * 70, "a" * 63, False),
        ("a" * 62 + "_b", "a" * 62 + "_", False),
        ("get-weather_v2", "get-weather_v2", False),
    ],
)
def test_tool_rule(google, warnings_logged, name, expected, warned):
    assert google.sanitize_tool_name(name) == expected
    assert warnings_logged() == ([warning_for(name)] if warned else [])


@pytest.mark.parametrize(
    "name, expected, warned",
    [
        ("Research-Agent", "Research_Agent", False),
        ("Café Agent", "Café_Agent", False),
        ("a.b", "a_b", False),
        ("", "Agent", True),
        ("1st tool", "Agent_1st_tool", True),
        ("\u0661abc", "Agent_\u0661abc", True),
        ("_", "_", False),
        ("x\u0301", "x", False),
        ("a" * 70, "a" * 70, False),
        ("日本語 エージェント", "日本語_エージェント", False),
        ("Agent½Ⅻ²", "Agent½Ⅻ²", False),
    ],
)
def test_agent_rule(google, warnings_logged, name, expected, warned):
    assert google.sanitize_agent_name(name) == expected
    assert warnings_logged() == ([warning_for(name)] if warned else [])


def test_empty_name_warning_places_the_two_texts_side_by_side(google, warnings_logged):
    google.sanitize_agent_name("")
    assert warnings_logged() == ["Invalid agent name: . Agent name should start with a letter or an underscore."]


def test_prefix_goes_through_the_same_rule(google, warnings_logged):
    assert google._ensure_name_starts_with_letter_or_underscore("9_", "1x") == "_9_1x"
    assert warnings_logged() == [warning_for("1x"), warning_for("9_")]
    assert google._ensure_name_starts_with_letter_or_underscore("", "") == "_"


@pytest.mark.parametrize("first", ["é", "中", "ǅ", "ʰ", "_"])
def test_letters_of_every_script_need_no_prefix(google, warnings_logged, first):
    assert google._ensure_name_starts_with_letter_or_underscore("Tool_", first + "x") == first + "x"
    assert warnings_logged() == []


@pytest.mark.parametrize("first", ["7", "\u0661", "-", " ", "!", "\u0301", "€"])
def test_other_first_characters_take_the_prefix(google, first):
    assert google._ensure_name_starts_with_letter_or_underscore("Tool_", first) == "Tool_" + first


def test_unknown_name_type_fails_with_a_key_error(google):
    with pytest.raises(KeyError):
        google._common_process("model", "x")


def test_every_code_point_follows_the_interpreter(google, reference, caplog):
    caplog.set_level(logging.CRITICAL, logger=LOGGER)
    # The character sets, over the whole code space in runs of 512.
    for start in range(0, sys.maxunicode + 1, 512):
        name = "a" + "".join(chr(c) for c in range(start, min(start + 512, sys.maxunicode + 1)))
        assert google.sanitize_agent_name(name) == reference["google_agent"](name), hex(start)
        assert google._common_process("tool", name) == reference["google_tool_uncut"](name), hex(start)
    # The first-character test, one code point at a time.
    for code in [*range(0x3400), *range(0x3400, sys.maxunicode + 1, 37)]:
        name = chr(code) + "b"
        assert google.sanitize_agent_name(name) == reference["google_agent"](name), hex(code)
        assert google.sanitize_tool_name(name) == reference["google_tool"](name), hex(code)


def test_random_names_follow_the_interpreter(google, reference, caplog):
    caplog.set_level(logging.CRITICAL, logger=LOGGER)
    rng = random.Random(7)
    alphabet = list("aZ09_- .!é中\u0661½\u0301\t") + [chr(rng.randrange(0x110000)) for _ in range(50)]
    for _ in range(3000):
        name = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 80)))
        assert google.sanitize_tool_name(name) == reference["google_tool"](name)
        assert google.sanitize_agent_name(name) == reference["google_agent"](name)


def test_sanitised_tool_names_are_ascii_and_never_empty(google, caplog):
    caplog.set_level(logging.CRITICAL, logger=LOGGER)
    for name in ["", "_", "__", "ü", "€€€", "a" * 200]:
        result = google.sanitize_tool_name(name)
        assert result and result.isascii() and len(result) <= 63


def test_class_settings_are_read_through_the_instance(warnings_logged):
    class Custom(GoogleNamePreprocessor):
        NAME_SETTINGS = {"tool": {"prefix_fix": "fn_", "regex": "[^a-z]"}, "agent": {"prefix_fix": "A_", "regex": "x"}}
        CUT_OFF_INDEX = 5

    custom = Custom()
    assert custom.sanitize_tool_name("9Hello World") == "fn_el"
    assert custom.sanitize_agent_name("xox") == "_o"


def test_steps_are_replaceable():
    class NoWarning(GoogleNamePreprocessor):
        def _ensure_name_starts_with_letter_or_underscore(self, prefix_fix, name):
            return name

    assert NoWarning().sanitize_tool_name("1st tool") == "1st_tool"


def test_facade_for_other_providers_uses_these_rules(warnings_logged):
    assert NamePreprocessor("anthropic").sanitize_tool_name("1st tool") == "Tool_1st_tool"
    assert warnings_logged() == [warning_for("1st tool")]
