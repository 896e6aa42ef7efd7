"""Fixtures of the A2A server executor tests.

Puts the tests directory on ``sys.path`` (for ``a2a_servers`` and ``scripted_models``) and this
folder (for ``executor_harness``, ``scripted_agents`` and ``served_apps``), and gives log records by logger
and level, the errors logged (the ASGI server's included) and served A2A applications on loopback.
"""

from __future__ import annotations

import logging
import pathlib
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parents[1]), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import served_apps  # noqa: E402


@pytest.fixture
def records(caplog):
    """records(logger_name, level) -> the messages that logger wrote at that level."""
    caplog.set_level("DEBUG")

    def select(name, level):
        return [r.getMessage() for r in caplog.records if r.name == name and r.levelname == level]

    return select


@pytest.fixture
def logged_errors(caplog):
    """logged_errors() -> the messages logged at ERROR or above, uvicorn's too (its loggers do not
    propagate: a request that failed in the application is logged there)."""
    server_logger = logging.getLogger("uvicorn")
    server_logger.addHandler(caplog.handler)
    yield lambda: [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    server_logger.removeHandler(caplog.handler)


@pytest.fixture
def served():
    """served(app_or_executor) -> a running loopback server; every server is stopped after the test.
    `streaming=False` serves it with a card that does not stream."""
    servers = []

    def start(target, name="Served Agent", streaming=True):
        server = served_apps.serve(target, name=name, streaming=streaming)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()
