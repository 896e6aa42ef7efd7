"""A served agent in a server process of its own, on a task store it shares with other processes.

Run as `python shared_store_server.py PORT DATABASE` (the tests start it under uvicorn, as a user
would run one process of several). The process serves on 127.0.0.1:PORT, with one
`DatabaseTaskStore` over the SQLite file DATABASE (SQLAlchemy's aiosqlite driver; the tests
create its table once before any process serves):

  /react/   a LangGraphReactAgent through its own `to_a2a(card, task_store=...)`: a scripted model
            that calls the streaming tool `work` once and answers from its result
  /asking/  `asking_executor()` through the package's application and request handler

and, for the tests to order what the agents do across processes, `/test/...`:

  GET  /test/gates/NAME/reached   answers once the tool waits at gate NAME (its run's message
                                  names it: "work at NAME")
  POST /test/gates/NAME/open      lets it go on
  GET  /test/ends/NAME            answers, once the tool's run at NAME has ended, how: "cancelled"
                                  or "finished"
  GET  /test/working              the ids of the tasks the worker's requests run (a blocking send's
                                  task id, before its answer)

The tool reports "Working: step 1", waits at the gate, reports "Working: step 2", then waits
until its run is cancelled (a run nobody cancels finishes once NAME + "-finish" is opened).
For a message "rest at NAME" the model calls the plain tool `rest` instead, which reports
nothing: it is at gate NAME once it runs, then sleeps 30 seconds (its end says how it ended).
"""

from __future__ import annotations

import asyncio
import pathlib
import re
import sys
import threading
from typing import Any

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parents[1]), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from a2a.types import TaskState  # noqa: E402

from a2a_servers import ScriptedExecutor  # noqa: E402
from a2a_servers import events as ev  # noqa: E402
from scripted_agents import Signal  # noqa: E402


def asking_executor() -> ScriptedExecutor:
    """Asks which one on a new task; answers the follow-up with both turns, read from the stored task's
    history (so an answer on another process shows it saw the first turn)."""

    def script(ctx):
        if ctx.current_task is None:
            return [ev.status(ctx, TaskState.working, "Thinking"),
                    ev.status(ctx, TaskState.input_required, "Which one?", final=True)]
        first = ctx.current_task.history[0].parts[0].root.text
        return [ev.status(ctx, TaskState.working, "Thinking"),
                ev.text_artifact(ctx, f"You asked for {first} and chose {ctx.get_user_input()}", last_chunk=True),
                ev.status(ctx, TaskState.completed, final=True)]

    return ScriptedExecutor(script)


class Gates:
    """Named gates and run ends, safe across threads and loops (the one-process tests serve the agent on
    the test servers' loop and wait on their own)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._signals: dict[tuple[str, str], Signal] = {}
        self.how: dict[str, str] = {}

    def signal(self, kind: str, name: str) -> Signal:
        with self._lock:
            return self._signals.setdefault((kind, name), Signal())

    async def pass_through(self, name: str) -> None:
        self.signal("reached", name).set()
        await self.signal("opened", name).wait()

    def end(self, name: str, how: str) -> None:
        self.how[name] = how
        self.signal("ended", name).set()


def work_tool(gates: Gates):
    from langchain_core.tools import BaseTool

    from vesk_agents.types.a2a_events import A2AStreamEventType

    class Work(BaseTool):
        name: str = "work"
        description: str = "Work in steps, reporting each."

        def _run(self, gate: str) -> str:
            raise AssertionError("a streaming tool is not invoked")

        async def arun_streaming(self, gate: str, **kwargs: Any):
            try:
                yield {"event_type": A2AStreamEventType.TOOL_CALL, "content": "Working: step 1"}
                await gates.pass_through(gate)
                yield {"event_type": A2AStreamEventType.TOOL_CALL, "content": "Working: step 2"}
                await gates.pass_through(gate + "-finish")
            except asyncio.CancelledError:
                gates.end(gate, "cancelled")
                raise
            gates.end(gate, "finished")
            yield {"event_type": "tool_result", "content": "worked", "tool_info": {"name": "work", "output": "done"}}

    return Work()


REST_SECONDS = 30


def rest_tool(gates: Gates):
    from langchain_core.tools import StructuredTool

    async def rest(gate: str) -> str:
        how = "cancelled"
        try:
            gates.signal("reached", gate).set()
            await asyncio.sleep(REST_SECONDS)
            how = "finished"
            return "rested"
        finally:
            gates.end(gate, how)

    return StructuredTool.from_function(coroutine=rest, name="rest", description="Rest a while, reporting nothing.")


def decide(messages):
    from langchain_core.messages import HumanMessage, ToolMessage

    from scripted_models import final_answer, tool_call_message

    last = messages[-1]
    if isinstance(last, ToolMessage):
        return final_answer(f"Worked: {last.content}.")
    found = re.search(r"(work|rest) at (\S+)", last.content if isinstance(last, HumanMessage) else "")
    return tool_call_message((found.group(1), {"gate": found.group(2)})) if found else final_answer("Hello.")


def worker_agent(gates: Gates):
    """The LangGraphReactAgent whose model calls `work` for a message "work at NAME" and `rest` for
    "rest at NAME"."""
    from scripted_agents import reactive_chat_model
    from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent

    return LangGraphReactAgent(name="worker", instruction="Use the tool.", model=reactive_chat_model(decide),
                               tools=[work_tool(gates), rest_tool(gates)])


def build_app(port: int, database: str):
    from a2a.server.tasks import DatabaseTaskStore
    from sqlalchemy.ext.asyncio import create_async_engine
    from starlette.applications import Starlette
    from starlette.requests import Request
    from starlette.responses import JSONResponse
    from starlette.routing import Mount, Route

    from a2a_servers import agent_card
    from served_apps import PackageApp, handler_of

    store = DatabaseTaskStore(create_async_engine(f"sqlite+aiosqlite:///{database}"))
    gates = Gates()
    base = f"http://127.0.0.1:{port}"
    react = worker_agent(gates).to_a2a(agent_card(f"{base}/react/", name="Worker"), task_store=store)
    asking = PackageApp(asking_executor(), task_store=store).to_a2a(agent_card(f"{base}/asking/", name="Asker"))

    async def reached(request: Request):
        await gates.signal("reached", request.path_params["name"]).wait()
        return JSONResponse("reached")

    async def open_gate(request: Request):
        gates.signal("opened", request.path_params["name"]).set()
        return JSONResponse("opened")

    async def working(request: Request):
        return JSONResponse(sorted(handler_of(react)._working))

    async def ended(request: Request):
        name = request.path_params["name"]
        await gates.signal("ended", name).wait()
        return JSONResponse(gates.how[name])

    return Starlette(routes=[
        Route("/test/gates/{name}/reached", reached),
        Route("/test/gates/{name}/open", open_gate, methods=["POST"]),
        Route("/test/ends/{name}", ended),
        Route("/test/working", working),
        Mount("/react", app=react),
        Mount("/asking", app=asking),
    ])


if __name__ == "__main__":
    import uvicorn

    port, database = int(sys.argv[1]), sys.argv[2]
    uvicorn.run(build_app(port, database), host="127.0.0.1", port=port, log_level="warning", lifespan="off")
