"""Fixtures of the utils tests: real A2A servers on loopback (tests/a2a_servers.py)."""

import pathlib
import sys

import pytest
from a2a.server.agent_execution import AgentExecutor

_TESTS = str(pathlib.Path(__file__).resolve().parents[1])
if _TESTS not in sys.path:
    sys.path.insert(0, _TESTS)

import a2a_servers  # noqa: E402


@pytest.fixture
def a2a_server():
    """Starts a scripted A2A server: a2a_server(script) -> A2AServer; all are stopped after the test.

    `script` is a script of a ScriptedExecutor, an executor of its own (an UpdaterExecutor), or an agent
    served by the application its `to_a2a(card)` builds; `streaming=False` serves it with a card that does
    not stream; other options go to A2AServer."""
    servers = []

    def start(script, name="Scripted Agent", streaming=True, **options):
        own = isinstance(script, AgentExecutor) or hasattr(script, "to_a2a")
        target = script if own else a2a_servers.ScriptedExecutor(script)
        server = a2a_servers.A2AServer(target, name=name, streaming=streaming, **options).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()
