"""Fixtures of the ADK MCP client tests: a recording wrapper around the real create_session,
which notes the sessions opened, what was asked of each and when each was closed."""

import contextlib
from typing import Any

import pytest

from vesk_agents.mcp.client.google_adk import client as client_module


class _RecordingSession:
    def __init__(self, session: Any, number: int, spy: "SessionSpy") -> None:
        self._session = session
        self._number = number
        self._spy = spy
        self._events = spy.events

    async def initialize(self):
        self._events.append(("initialize", self._number))
        return await self._session.initialize()

    async def call_tool(self, name, arguments):
        self._events.append(("call_tool", self._number, name, arguments))
        self._fail()
        return await self._session.call_tool(name, arguments)

    async def read_resource(self, uri):
        self._events.append(("read_resource", self._number, uri))
        self._fail()
        return await self._session.read_resource(uri)

    def _fail(self):
        if self._spy.failure is not None:
            raise self._spy.failure


class SessionSpy:
    """Use in place of the client module's create_session; `events` lists what happened,
    `configs` the configuration each session was opened with.
    Setting `failure` makes every request raise it instead of reaching the server."""

    def __init__(self, create_session) -> None:
        self._create_session = create_session
        self.events: list[tuple] = []
        self.configs: list = []
        self.opened = 0
        self.failure: BaseException | None = None

    @contextlib.asynccontextmanager
    async def __call__(self, config):
        self.opened += 1
        number = self.opened
        self.events.append(("open", number))
        self.configs.append(config)
        try:
            async with self._create_session(config) as session:
                yield _RecordingSession(session, number, self)
        finally:
            self.events.append(("close", number))


@pytest.fixture
def spy(monkeypatch):
    """The client module's create_session, recorded (sessions still reach the real servers)."""
    recorder = SessionSpy(client_module.create_session)
    monkeypatch.setattr(client_module, "create_session", recorder)
    return recorder
