"""Served A2A applications on 127.0.0.1 for the executor tests.

`serve(target)` serves an agent (through its `to_a2a(card)`) or an executor (through the A2A SDK's
own application) under uvicorn on the shared test server loop of ``a2a_servers``, and returns the
running server with its `card` (streaming unless `streaming=False`), `url`, the request bodies
received and the executor.

`PackageApp(executor)` stands for an agent: its `to_a2a(card)` serves the executor through the
package's own application and request handler, as an agent's `to_a2a` does, optionally with other
input modes on the card (and on its skills) and a task store of the test's own.

`asking_executor()` asks "Which one?" on a new task and answers the follow-up.
"""

from __future__ import annotations

from typing import Any

from a2a.types import TaskState

import a2a_servers
from a2a_servers import ScriptedExecutor
from a2a_servers import events as ev


class PackageApp:
    def __init__(self, executor: Any, input_modes: list[str] | None = None, task_store: Any = None,
                 skill_input_modes: list[str] | None = None) -> None:
        self.executor = executor
        self.input_modes = input_modes
        self.skill_input_modes = skill_input_modes
        self.task_store = task_store
        self.handler: Any = None

    def to_a2a(self, card):
        from a2a.server.tasks import InMemoryTaskStore
        from starlette.applications import Starlette

        from vesk_agents.a2a.server.served_app import _A2AApplication, _RequestHandler

        if self.input_modes is not None:
            card = card.model_copy(update={"defaultInputModes": self.input_modes})
        if self.skill_input_modes is not None:
            skills = [skill.model_copy(update={"inputModes": self.skill_input_modes}) for skill in card.skills]
            card = card.model_copy(update={"skills": skills})
        store = self.task_store if self.task_store is not None else InMemoryTaskStore()
        self.handler = _RequestHandler(agent_executor=self.executor, task_store=store)
        return Starlette(routes=_A2AApplication(agent_card=card, http_handler=self.handler).routes())


def asking_executor() -> ScriptedExecutor:
    """Asks which one on a new task; answers the follow-up and completes."""

    def script(ctx):
        if ctx.current_task is None:
            return [ev.status(ctx, TaskState.working, "Thinking"),
                    ev.status(ctx, TaskState.input_required, "Which one?", final=True)]
        return [ev.status(ctx, TaskState.working, "Thinking"),
                ev.text_artifact(ctx, "You chose: " + ctx.get_user_input(), last_chunk=True),
                ev.status(ctx, TaskState.completed, final=True)]

    return ScriptedExecutor(script)


def serve(target: Any, name: str = "Served Agent", streaming: bool = True) -> a2a_servers.A2AServer:
    return a2a_servers.A2AServer(target, name=name, description="An agent served over A2A.",
                                 streaming=streaming).start()


def request_handler(server: a2a_servers.A2AServer) -> Any:
    """The request handler behind a server's A2A endpoint."""
    return handler_of(server.app)


def handler_of(app: Any) -> Any:
    """The request handler behind an application's A2A endpoint."""
    for route in app.routes:
        endpoint = getattr(route, "endpoint", None)
        owner = getattr(endpoint, "__self__", None)
        if owner is not None and hasattr(owner, "handler"):
            return owner.handler.request_handler
    raise LookupError("no A2A endpoint")
