"""The name rules written with the interpreter's own re and str, to compare the package with."""

import re

import pytest


def _clean_up(name):
    name = re.sub(r"_{2,}", "_", name).rstrip("_")
    return name or "_"


def _google(name, prefix, pattern):
    if not (name and (name[0].isalpha() or name[0] == "_")):
        name = prefix + name
    return _clean_up(re.sub(pattern, "_", name))


def google_tool_uncut(name):
    return _google(name, "Tool_", r"[^a-zA-Z0-9_-]")


def google_tool(name):
    return google_tool_uncut(name)[:63]


def google_agent(name):
    return _google(name, "Agent_", r"\W")


def openai_tool(name):
    return _clean_up(re.sub(r"[^a-zA-Z0-9_-]", "_", name))[:64]


@pytest.fixture
def reference():
    return {
        "google_tool": google_tool,
        "google_tool_uncut": google_tool_uncut,
        "google_agent": google_agent,
        "openai_tool": openai_tool,
    }
