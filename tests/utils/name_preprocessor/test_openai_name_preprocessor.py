"""OpenAINamePreprocessor: ASCII tool names of at most 64 characters, agent names unchanged."""

import logging
import random
import sys

import pytest

from vesk_agents.utils.name_preprocessor import OpenAINamePreprocessor


@pytest.fixture
def openai():
    return OpenAINamePreprocessor()


def test_class_constants():
    assert OpenAINamePreprocessor.CUT_OFF_INDEX == 64


@pytest.mark.parametrize(
    "name, expected",
    [
        ("1st tool", "1st_tool"),
        ("", "_"),
        ("***", "_"),
        ("-x", "-x"),
        ("éclair", "_clair"),
        ("a" * 70, "a" * 64),
        ("a" * 62 + "_b", "a" * 62 + "_b"),
        ("get weather!", "get_weather"),
        ("__dunder__", "_dunder"),
    ],
)
def test_tool_rule(openai, name, expected, caplog):
    caplog.set_level(logging.DEBUG)
    assert openai.sanitize_tool_name(name) == expected
    assert caplog.records == []


@pytest.mark.parametrize("name", ["My Agent!", "", "1st", "Café"])
def test_agent_names_pass_unchanged(openai, name):
    assert openai.sanitize_agent_name(name) is name


def test_every_code_point_follows_the_interpreter(openai, reference):
    for start in range(0, sys.maxunicode + 1, 48):
        name = "".join(chr(c) for c in range(start, min(start + 48, sys.maxunicode + 1)))
        assert openai.sanitize_tool_name(name) == reference["openai_tool"](name), hex(start)


def test_random_names_follow_the_interpreter(openai, reference):
    rng = random.Random(11)
    alphabet = list("aZ09_- .!é\u0661") + [chr(rng.randrange(0x110000)) for _ in range(30)]
    for _ in range(3000):
        name = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 90)))
        assert openai.sanitize_tool_name(name) == reference["openai_tool"](name)


def test_cut_is_read_through_the_instance():
    class Short(OpenAINamePreprocessor):
        CUT_OFF_INDEX = 3

    assert Short().sanitize_tool_name("abcdef") == "abc"
