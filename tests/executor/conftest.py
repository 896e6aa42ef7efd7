"""Fixtures of the executor tests: an emitter with a recording handler and the module's log lines."""

import logging
import pathlib
import sys

import pytest

_HERE = str(pathlib.Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

from executor_doubles import RecordingHandler  # noqa: E402
from vesk_core.event import EventEmitter  # noqa: E402

LOGGER = "vesk_agents.executor.agent_executor"


@pytest.fixture
def handler():
    return RecordingHandler()


@pytest.fixture
def emitter(handler):
    return EventEmitter([handler])


@pytest.fixture
def records(caplog):
    """The executor module's log lines as (level, message) pairs."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def read(min_level=logging.INFO):
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER and r.levelno >= min_level]

    return read
