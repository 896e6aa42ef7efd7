"""Served A2A applications on 127.0.0.1 for the executor tests.

`serve(target)` serves, under uvicorn on the shared test server loop of ``a2a_servers``:
- an agent (anything with `to_a2a`): the application its `to_a2a(card)` builds, or
- an executor: the A2A SDK's own application (`A2AStarletteApplication` with a
  `DefaultRequestHandler` and an `InMemoryTaskStore`) around it,
and returns the running `ServedApp` with its `card`, `url`, the request bodies received and the
handler's executor.
"""

from __future__ import annotations

import asyncio
import socket
import time
from typing import Any

import uvicorn
from a2a.server.agent_execution import AgentExecutor
from a2a.server.apps import A2AStarletteApplication
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore

import a2a_servers


class ServedApp:
    def __init__(self, target: Any, name: str = "Served Agent") -> None:
        self.requests: list[dict[str, Any]] = []
        self.headers: list[dict[str, str]] = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}/"
        self.card = a2a_servers.agent_card(self.url, name=name, description="An agent served over A2A.")
        if isinstance(target, AgentExecutor):
            self.executor = target
            handler = DefaultRequestHandler(agent_executor=target, task_store=InMemoryTaskStore())
            app = A2AStarletteApplication(agent_card=self.card, http_handler=handler).build()
        else:
            app = target.to_a2a(self.card)
            self.executor = None
        self.app = app
        config = uvicorn.Config(
            a2a_servers._RecordBodies(app, self.requests, self.headers), log_level="warning", lifespan="off"
        )
        self._server = uvicorn.Server(config)
        self._serving: Any = None

    def start(self) -> ServedApp:
        self._serving = asyncio.run_coroutine_threadsafe(
            self._server.serve(sockets=[self._sock]), a2a_servers._ServerLoop.get()
        )
        deadline = time.monotonic() + 10
        while not self._server.started:
            if self._serving.done():
                self._serving.result()
                raise RuntimeError("served A2A application stopped while starting")
            if time.monotonic() > deadline:
                raise RuntimeError("served A2A application did not start")
            time.sleep(0.005)
        return self

    def stop(self) -> None:
        self._server.should_exit = True
        try:
            self._serving.result(timeout=10)
        finally:
            self._sock.close()


def serve(target: Any, name: str = "Served Agent") -> ServedApp:
    return ServedApp(target, name=name).start()
