"""Scripted agents and stream events for the tests of the A2A server executors.

- `ScriptedGraphAgent`: a graph agent (a real `BaseLangGraphAgent` subclass) whose
  `arun_a2a_stream` plays a script instead of running a graph; `make()` builds one without
  running the graph agent's constructor (the executor relies only on `thread_id_key` and
  `arun_a2a_stream`).
- `scripted_adk_agent_class()`: a `GoogleADKAgent` subclass whose stream plays a script of ADK
  status items.
- `Gate`: a script step the test holds the stream at: `await gate.reached.wait()` returns once the
  stream waits there, `gate.open()` lets it go on (a gate never opened holds it until it is cancelled).
  Safe across the served agents' thread and loop and the test's.
- Builders of the `A2AEvent` dictionaries and artifact payloads that graph agents yield.
- `reactive_chat_model(decide)`: a scripted chat model that answers every call with
  `decide(messages)`, for real agents serving many (and concurrent) requests.

A script is `script(query, kwargs) -> iterable of steps`; a step is a dictionary (yielded), an
exception instance (raised), a number (seconds to sleep), `HANG` (sleep until cancelled) or a `Gate`.
"""

from __future__ import annotations

import asyncio
import base64
import threading
from collections.abc import Callable, Iterable
from typing import Any

from vesk_agents.agent.base_langgraph_agent import BaseLangGraphAgent
from vesk_agents.types import A2AStreamEventType

HANG = object()
Script = Callable[[str, dict[str, Any]], Iterable[Any]]


class Signal:
    """A one-time flag set from any thread and awaited on any event loop. A served agent runs on the
    test servers' loop in a thread of its own, the test on its loop: a waiter is woken on its own loop
    (call_soon_threadsafe), so nothing blocks a thread or either loop while it waits."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._set = False
        self._waiters: list[tuple[asyncio.AbstractEventLoop, asyncio.Future]] = []

    def is_set(self) -> bool:
        return self._set

    def set(self) -> None:
        with self._lock:
            self._set = True
            waiters, self._waiters = self._waiters, []
        for loop, waiter in waiters:
            loop.call_soon_threadsafe(_wake, waiter)

    async def wait(self) -> None:
        loop = asyncio.get_running_loop()
        waiter = loop.create_future()
        with self._lock:
            if self._set:
                return
            self._waiters.append((loop, waiter))
        try:
            await waiter
        finally:
            with self._lock:
                if (loop, waiter) in self._waiters:
                    self._waiters.remove((loop, waiter))


def _wake(waiter: asyncio.Future) -> None:
    if not waiter.done():  # a waiter cancelled meanwhile stays cancelled
        waiter.set_result(None)


class Gate:
    """A script step: the stream waits at it until the test opens it."""

    def __init__(self) -> None:
        self.reached = Signal()
        self.opened = Signal()

    def open(self) -> None:
        self.opened.set()

    async def pass_through(self) -> None:
        self.reached.set()
        await self.opened.wait()


async def play(owner: Any, query: str, kwargs: dict[str, Any]):
    """Plays `owner.script`, recording the call in `owner.calls` and how the stream ended in `owner.ended`."""
    owner.calls.append({"query": query, **kwargs})
    how = "exhausted"
    try:
        for step in owner.script(query, kwargs):
            if isinstance(step, BaseException):
                raise step
            if step is HANG:
                await asyncio.sleep(3600)
            elif isinstance(step, Gate):
                await step.pass_through()
            elif isinstance(step, (int, float)):
                await asyncio.sleep(step)
            else:
                yield step
    except GeneratorExit:
        how = "closed"
        raise
    except asyncio.CancelledError:
        how = "cancelled"
        raise
    except BaseException:
        how = "raised"
        raise
    finally:
        owner.ended.append(how)


class ScriptedGraphAgent(BaseLangGraphAgent):
    """A graph agent whose A2A event stream is scripted."""

    def define_graph(self, graph_builder):  # never built: make() skips construction
        raise NotImplementedError

    def _prepare_graph_input(self, input_data, **kwargs):
        return {"messages": []}

    def _format_graph_output(self, final_state_result):
        return ""

    @classmethod
    def make(cls, script: Script | None = None, *, name: str = "scripted_agent", thread_id_key: str = "thread_id"):
        agent = object.__new__(cls)
        agent.name = name
        agent.thread_id_key = thread_id_key
        agent.script = script or (lambda query, kwargs: [final_event(f"echo: {query}")])
        agent.calls = []
        agent.ended = []
        return agent

    def arun_a2a_stream(self, query, **kwargs):
        return play(self, query, kwargs)


def scripted_adk_agent_class() -> type:
    """A GoogleADKAgent subclass with a scripted stream."""
    from vesk_agents.agent.google_adk_agent import GoogleADKAgent

    class ScriptedADKAgent(GoogleADKAgent):
        @classmethod
        def make(cls, script: Script, name: str = "scripted_adk_agent"):
            agent = object.__new__(cls)
            agent.name = name
            agent.script = script
            agent.calls = []
            agent.ended = []
            return agent

        def arun_a2a_stream(self, query, configurable=None, **kwargs):
            return play(self, query, {"configurable": configurable, **kwargs})

    return ScriptedADKAgent


# ---------------------------------------------------------------- A2AEvent builders


def event(event_type, content="", *, metadata=None, tool_info=None, is_final=False, artifacts=None, references=None,
          step_usage=None, total_usage=None, **extra) -> dict[str, Any]:
    built = {
        "event_type": event_type,
        "content": content,
        "metadata": {} if metadata is None else metadata,
        "tool_info": tool_info,
        "is_final": is_final,
        "artifacts": artifacts,
        "references": references,
        "step_usage": step_usage,
        "total_usage": total_usage,
    }
    built.update(extra)
    return built


def status_event(content="Performing agent tasks", **kw):
    kw.setdefault("metadata", {"kind": "agent_step", "status": "running"})
    return event(A2AStreamEventType.STATUS_UPDATE, content, **kw)


def tool_call_event(name="add", args=None, content=None, **kw):
    calls = [{"name": name, "args": args or {}, "id": f"call_{name}"}]
    kw.setdefault("metadata", {"kind": "agent_thinking_step", "status": "running"})
    return event(A2AStreamEventType.TOOL_CALL, content or f"Processing with tools: {name}",
                 tool_info={"tool_calls": calls, "status": "running"}, **kw)


def tool_result_event(name="add", output="3", content=None, **kw):
    kw.setdefault("metadata", {"kind": "agent_thinking_step", "status": "finished"})
    return event(A2AStreamEventType.TOOL_RESULT, content or f"Completed {name}",
                 tool_info={"name": name, "args": {}, "output": output, "execution_time": 0.01}, **kw)


def chunk_event(text, **kw):
    return event(A2AStreamEventType.CONTENT_CHUNK, text, **kw)


def final_event(text, **kw):
    kw.setdefault("metadata", {"kind": "final_response", "status": "finished"})
    return event(A2AStreamEventType.FINAL_RESPONSE, text, is_final=True, **kw)


def error_event(text, *, is_final=True, **kw):
    return event(A2AStreamEventType.ERROR, text, is_final=is_final, **kw)


def failure_item(message, artifacts=None):
    """The plain failure dictionary a graph agent's stream ends with when its run fails."""
    item = {"status": "failed", "content": f"Error: {message}"}
    if artifacts:
        item["artifacts"] = artifacts
    return item


def payload(data: bytes | str, name: str | None = "file.bin", mime_type: str | None = "application/octet-stream",
            **extra) -> dict[str, Any]:
    """An artifact payload: the dictionary form of an artifact that tools return."""
    raw = data.encode() if isinstance(data, str) else data
    built: dict[str, Any] = {"artifact_type": "file", "data": base64.b64encode(raw).decode(), "description": ""}
    if name is not None:
        built["name"] = name
    if mime_type is not None:
        built["mime_type"] = mime_type
    built.update(extra)
    return built


# ---------------------------------------------------------------- a model that answers from the conversation


def reactive_chat_model(decide: Callable[[list], Any], **kwargs: Any):
    """A scripted chat model whose every answer is `decide(messages)`: one model serves any number of
    runs, concurrent ones included, in whatever order their calls come."""
    from scripted_models import ScriptedChatModel

    class ReactiveChatModel(ScriptedChatModel):
        decide: Any = None

        def _next_response(self, messages, kwargs):
            self.calls.append(list(messages))
            self.call_kwargs.append(dict(kwargs))
            response = self.decide(messages)
            if isinstance(response, BaseException):
                raise response
            return response.model_copy(deep=True)

    return ReactiveChatModel(decide=decide, **kwargs)
