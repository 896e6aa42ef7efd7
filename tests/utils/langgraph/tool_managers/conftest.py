"""Fixtures of the tool-manager tests.

- `manager_logs`: the log records of the three tool-manager modules.
- `SubAgent`: a scripted sub-agent (name, description, optional thread-id key) whose
  `arun_a2a_stream` yields the chunks of its script and records how it was called.
- `run_in_graph`: runs a tool inside a one-node LangGraph graph streamed in custom mode,
  so the tool gets the graph run's stream writer exactly as inside a graph agent.
"""

from __future__ import annotations

import logging
from typing import Any

import pytest
from langgraph._internal._constants import CONFIG_KEY_RUNTIME
from langgraph.graph import START, StateGraph
from langgraph.runtime import Runtime
from typing_extensions import TypedDict

from vesk_agents.utils.langgraph.tool_managers import delegation_tool_manager as dtm

LOGGERS = "vesk_agents.utils.langgraph.tool_managers."


@pytest.fixture
def manager_logs(caplog):
    """manager_logs() -> [(module, level, message)] of the tool-manager modules, from DEBUG up."""
    for module in ("base_tool_manager", "a2a_tool_manager", "delegation_tool_manager"):
        caplog.set_level(logging.DEBUG, logger=LOGGERS + module)

    def read():
        return [
            (r.name[len(LOGGERS) :], r.levelno, r.getMessage()) for r in caplog.records if r.name.startswith(LOGGERS)
        ]

    return read


class ScriptedSubAgent:
    """A sub-agent whose typed stream plays a script.

    `script` items are yielded in order; an exception instance is raised instead. `calls`
    records (query, keyword arguments) of every stream or run call, and `seen_parent_step`
    the value of the delegation parent-step variable when the stream started.
    """

    def __init__(self, name="TableAgent", script=(), description="makes tables", thread_id_key="thread_id"):
        self.name = name
        self.description = description
        if thread_id_key is not None:
            self.thread_id_key = thread_id_key
        self.script = list(script)
        self.calls: list[tuple[str, dict[str, Any]]] = []
        self.seen_parent_step: list[Any] = []
        self.closed = False

    async def arun_a2a_stream(self, query, **kwargs):
        self.calls.append((query, kwargs))
        self.seen_parent_step.append(dtm._DELEGATION_PARENT_STEP_ID_CVAR.get())
        try:
            for item in self.script:
                if isinstance(item, BaseException):
                    raise item
                yield item
        finally:
            self.closed = True


class RunOnlyAgent:
    """An agent without a typed stream: delegation runs it once with `run`."""

    def __init__(self, name="PlainAgent", result=None, description="plain", thread_id_key="thread_id"):
        self.name = name
        self.description = description
        if thread_id_key is not None:
            self.thread_id_key = thread_id_key
        self.result = result
        self.calls: list[tuple[str, dict[str, Any]]] = []

    def run(self, query, **kwargs):
        self.calls.append((query, kwargs))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.fixture
def SubAgent():
    return ScriptedSubAgent


@pytest.fixture
def RunAgent():
    return RunOnlyAgent


class _State(TypedDict):
    result: Any


@pytest.fixture
def run_in_graph():
    """await run_in_graph(tool, args, configurable=None, writer_error=None) -> (result, custom events).

    The graph's one node awaits the tool with the node's run configuration, its
    "configurable" extended by `configurable` (a "thread_id" there becomes the graph's
    thread id). With `writer_error`, the node hands the tool a writer that raises it.
    """

    async def run(tool, args, configurable=None, writer_error=None):
        async def node(state, config):
            cfg = dict(config)
            cfg["configurable"] = {**config.get("configurable", {}), **(configurable or {})}
            if writer_error is not None:

                def failing_writer(_event):
                    raise writer_error

                runtime = cfg["configurable"].get(CONFIG_KEY_RUNTIME)
                cfg["configurable"][CONFIG_KEY_RUNTIME] = (
                    runtime.override(stream_writer=failing_writer) if runtime else Runtime(stream_writer=failing_writer)
                )
            return {"result": await tool.ainvoke(args, cfg)}

        graph = StateGraph(_State)
        graph.add_node("delegate", node)
        graph.add_edge(START, "delegate")
        app = graph.compile()
        events, result = [], None
        async for mode, chunk in app.astream({"result": None}, stream_mode=["custom", "values"]):
            if mode == "custom":
                events.append(chunk)
            else:
                result = chunk["result"]
        return result, events

    return run
