"""Served A2A applications on 127.0.0.1 for the executor tests.

`serve(target)` serves an agent (through its `to_a2a(card)`) or an executor (through the A2A SDK's
own application) under uvicorn on the shared test server loop of ``a2a_servers``, and returns the
running server with its `card`, `url`, the request bodies received and the executor.

`PackageApp(executor)` stands for an agent: its `to_a2a(card)` serves the executor through the
package's own application and request handler, as an agent's `to_a2a` does, optionally with other
input modes on the card.
"""

from __future__ import annotations

from typing import Any

import a2a_servers


class PackageApp:
    def __init__(self, executor: Any, input_modes: list[str] | None = None) -> None:
        self.executor = executor
        self.input_modes = input_modes
        self.handler: Any = None

    def to_a2a(self, card):
        from a2a.server.tasks import InMemoryTaskStore
        from starlette.applications import Starlette

        from vesk_agents.a2a.server.served_app import _A2AApplication, _RequestHandler

        if self.input_modes is not None:
            card = card.model_copy(update={"defaultInputModes": self.input_modes})
        self.handler = _RequestHandler(agent_executor=self.executor, task_store=InMemoryTaskStore())
        return Starlette(routes=_A2AApplication(agent_card=card, http_handler=self.handler).routes())


def serve(target: Any, name: str = "Served Agent") -> a2a_servers.A2AServer:
    return a2a_servers.A2AServer(target, name=name, description="An agent served over A2A.").start()


def request_handler(server: a2a_servers.A2AServer) -> Any:
    """The request handler behind a server's A2A endpoint."""
    for route in server.app.routes:
        endpoint = getattr(route, "endpoint", None)
        owner = getattr(endpoint, "__self__", None)
        if owner is not None and hasattr(owner, "handler"):
            return owner.handler.request_handler
    raise LookupError("no A2A endpoint")
