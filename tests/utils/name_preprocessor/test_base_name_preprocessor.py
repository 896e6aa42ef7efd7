"""BaseNamePreprocessor: the abstract base with the shared substitution and clean-up."""

import abc
import re

import pytest

from vesk_agents.utils.name_preprocessor import BaseNamePreprocessor


class Plain(BaseNamePreprocessor):
    def sanitize_agent_name(self, name):
        return name

    def sanitize_tool_name(self, name):
        return name


def test_is_abstract():
    assert issubclass(BaseNamePreprocessor, abc.ABC)
    assert BaseNamePreprocessor.__abstractmethods__ == frozenset({"sanitize_agent_name", "sanitize_tool_name"})
    with pytest.raises(TypeError, match="Can't instantiate abstract class BaseNamePreprocessor"):
        BaseNamePreprocessor()
    assert [n for n in vars(BaseNamePreprocessor) if not n.startswith("__") and not n.startswith("_abc")] == [
        "regex_substitute", "clean_up_name", "sanitize_agent_name", "sanitize_tool_name",
    ]  # fmt: skip


@pytest.mark.parametrize("operation", ["sanitize_agent_name", "sanitize_tool_name"])
def test_abstract_bodies_raise_without_a_message(operation):
    with pytest.raises(NotImplementedError) as caught:
        getattr(BaseNamePreprocessor, operation)(Plain(), "x")
    assert caught.value.args == ()


@pytest.mark.parametrize(
    "name, regex, replacement",
    [
        ("get weather!", r"[^a-zA-Z0-9_-]", "_"),
        ("Café Agent-1.x", r"\W", "_"),
        ("a____b__", r"_{2,}", "_"),
        ("a__b", r"_{2,}", "-"),
        ("a b", r"\s", "+"),  # any other pattern: the interpreter's re
        ("abc", r"(b)", r"[\1]"),  # a template replacement
        ("ABC", r"b", "x"),  # case-sensitive
        ("", r"\W", "_"),
        ("名前 ٣½ Ⅻ x\u0301", r"\W", "_"),
    ],
)
def test_regex_substitute_is_re_sub(name, regex, replacement):
    assert Plain().regex_substitute(name, regex, replacement) == re.sub(regex, replacement, name)


def test_regex_substitute_with_a_non_string_name_fails_like_re():
    with pytest.raises(TypeError):
        Plain().regex_substitute(5, r"\W", "_")


@pytest.mark.parametrize(
    "name, expected",
    [
        ("a__b___c", "a_b_c"),
        ("___lead", "_lead"),
        ("tail___", "tail"),
        ("_", "_"),
        ("____", "_"),
        ("", "_"),
        ("plain", "plain"),
        ("-_-", "-_-"),
    ],
)
def test_clean_up_name(name, expected):
    assert Plain().clean_up_name(name) == expected


def test_clean_up_calls_the_instance_substitution():
    calls = []

    class Recording(Plain):
        def regex_substitute(self, name, regex, replacement):
            calls.append((name, regex, replacement))
            return name.replace("x", "_")

    assert Recording().clean_up_name("axx") == "a"
    assert calls == [("axx", "_{2,}", "_")]
