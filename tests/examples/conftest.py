"""Fixtures of the example-program tests; the harness is tests/examples/harness.py."""

import pathlib
import sys

import pytest

_HERE = str(pathlib.Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

import harness  # noqa: E402


@pytest.fixture
def openai_server():
    """A scripted OpenAI chat-completions server on 127.0.0.1 (script it with `.script(...)`)."""
    with harness.ScriptedOpenAI() as server:
        yield server


@pytest.fixture
def run_example(openai_server):
    """`run_example(name, adk=..., env=..., cwd=...)`: runs one program against `openai_server`."""

    def run(name, **kwargs):
        kwargs.setdefault("openai", openai_server)
        return harness.run_example(name, **kwargs)

    return run
