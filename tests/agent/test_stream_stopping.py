"""Stopping a graph agent's run at any point: the stream closed with aclose(), dropped, or
its consumer cancelled (task.cancel(), asyncio.timeout) while two concurrent tools, a
streaming tool and a sub-agent run, inside a model call or between steps.

When aclose() returns, or the cancellation reaches the consumer, the run has stopped: its
tasks have ended and every started tool ran its `finally`. The thread is clean: no
per-thread records of the agents, the consumer's context as before the stream, and the
next stream of the thread numbers its steps afresh; a dropped stream leaves nothing that
next stream takes over. LangGraph's own astream_events on the same graph is the measure.
"""

import asyncio
import gc
import pathlib
import sys
from typing import Any

import pytest
from langchain_core.tools import BaseTool, StructuredTool
from pydantic import Field

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from consumer_stops import stop_and_expect  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402

from vesk_agents.agent import base_langgraph_agent as bla  # noqa: E402
from vesk_agents.agent import langgraph_react_agent as lra  # noqa: E402
from vesk_agents.types import A2AStreamEventType as T  # noqa: E402

THREAD = "t1"
# Condition waits poll the loop; the bound only keeps a fault from hanging the run.
LOOP_TURNS = 100_000


class Gate:
    """A point of the run: it waits there until the test opens it."""

    def __init__(self) -> None:
        self.reached = asyncio.Event()
        self.opened = asyncio.Event()

    async def pass_through(self) -> None:
        self.reached.set()
        await self.opened.wait()


class Probe:
    """The gates of a run and what its tools did: ("start", name) and ("end", name)."""

    def __init__(self) -> None:
        self.gates: dict[str, Gate] = {}
        self.log: list[tuple[str, str]] = []

    def gate(self, name: str) -> Gate:
        return self.gates.setdefault(name, Gate())

    async def hold(self, name: str) -> None:
        self.log.append(("start", name))
        try:
            await self.gate(name).pass_through()
        finally:
            self.log.append(("end", name))

    def unfinished(self) -> list[str]:
        started = [n for kind, n in self.log if kind == "start"]
        return [n for n in started if ("end", n) not in self.log]

    def open_all(self, *names: str) -> None:
        for name in names:
            self.gate(name).opened.set()


class GatedChatModel(ScriptedChatModel):
    """A scripted model whose n-th call (from 1) passes the probe's gate "model<n>"."""

    probe: Any = Field(default=None, exclude=True)

    async def _gated(self) -> None:
        await self.probe.gate(f"model{len(self.calls) + 1}").pass_through()

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs):
        await self._gated()
        return await super()._agenerate(messages, stop, run_manager, **kwargs)

    async def _astream(self, messages, stop=None, run_manager=None, **kwargs):
        await self._gated()
        async for chunk in super()._astream(messages, stop, run_manager, **kwargs):
            yield chunk


class Ticker(BaseTool):
    """A streaming tool: one chunk, then it works until its gate opens."""

    name: str = "ticker"
    description: str = "Tick while working."
    probe: Any = Field(default=None, exclude=True)

    def _run(self, x: str) -> str:
        raise AssertionError("a streaming tool is not invoked")

    async def arun_streaming(self, x: str, config=None, **kwargs):
        self.probe.log.append(("start", "ticker"))
        try:
            yield {"event_type": T.TOOL_CALL, "content": "tick"}
            await self.probe.gate("ticker").pass_through()
            yield {"event_type": "tool_result", "content": "ticked", "tool_info": {"name": "ticker", "output": "ticked"}}
        finally:
            self.probe.log.append(("end", "ticker"))


def held_tool(probe: Probe, name: str) -> StructuredTool:
    async def run(x: str) -> str:
        await probe.hold(name)
        return f"{name} done"

    return StructuredTool.from_function(coroutine=run, name=name, description=f"The {name} tool.")


def quick_tool() -> StructuredTool:
    async def run(x: str) -> str:
        return "quick done"

    return StructuredTool.from_function(coroutine=run, name="quick", description="Answers at once.")


def build(probe: Probe):
    """A parent whose first answer calls two held tools, the streaming tool, a quick tool and
    its sub-agent at once; the sub-agent's own tool is held too."""
    helper = lra.LangGraphReactAgent(
        name="Helper", description="Helps.", instruction="Help.", tools=[held_tool(probe, "helper_tool")],
        model=GatedChatModel(probe=SubProbe(probe), responses=[tool_call_message(("helper_tool", {"x": "1"}, "h1")),
                                                               final_answer("helped")]),
    )
    probe.open_all("model1")
    parent = lra.LangGraphReactAgent(
        name="Boss", instruction="Delegate.",
        tools=[held_tool(probe, "slow_a"), held_tool(probe, "slow_b"), Ticker(probe=probe), quick_tool()],
        agents=[helper],
        model=GatedChatModel(probe=probe, responses=[
            tool_call_message(("slow_a", {"x": "a"}, "a"), ("slow_b", {"x": "b"}, "b"), ("ticker", {"x": "t"}, "t"),
                              ("quick", {"x": "q"}, "q"), ("delegate_to_Helper", {"query": "help"}, "d")),
            final_answer("all done"),
        ]),
    )
    return parent, helper


class SubProbe:
    """Model gates that are always open (the sub-agent's, a later stream's)."""

    def __init__(self, probe: Probe) -> None:
        self.probe = probe

    def gate(self, name: str) -> Gate:
        gate = self.probe.gate(f"helper_{name}")
        gate.opened.set()
        return gate


TOOLS = ("slow_a", "slow_b", "ticker", "helper_tool")

# Where the run is stopped: the gates it waits at (opened: the gates let through first).
POINTS = {
    "in_tools": {"reached": ("slow_a", "slow_b", "ticker"), "opened": ()},
    "in_sub_agent": {"reached": ("helper_tool",), "opened": ()},
    "between_steps": {"reached": (), "opened": TOOLS},
    "in_model_call": {"reached": ("model2",), "opened": TOOLS},
}


def pending_tasks() -> set[asyncio.Task]:
    return {t for t in asyncio.all_tasks() if not t.done()}


async def until(condition) -> None:
    for _ in range(LOOP_TURNS):
        if condition():
            return
        await asyncio.sleep(0)
    raise AssertionError("condition never held")


async def reached(probe: Probe, point: str) -> None:
    for name in POINTS[point]["reached"]:
        await probe.gate(name).reached.wait()


def is_held_item(point: str, item: Any, road: str) -> bool:
    """The item a consumer holds when it stops at the point (aclose or drop)."""
    if road == "arun_stream":
        return isinstance(item, dict) and item.get("tool_output") == "quick done"
    content = str(item.get("content"))
    if point == "in_tools":
        return content == "tick"
    if point == "in_sub_agent":
        return "helper_tool" in content
    return item.get("event_type") is T.TOOL_RESULT


def start(agent, road: str, query: str = "Go"):
    if road == "arun_stream":
        return agent.arun_stream(query, configurable={"thread_id": THREAD})
    return agent.arun_a2a_stream(query, configurable={"thread_id": THREAD})


def assert_thread_clean(*agents, dropped_stream_open=False) -> None:
    for agent in agents:
        assert agent._tool_parent_map_by_thread == {}
        assert agent._completed_tool_steps_by_thread == {}
        assert agent._last_status_step_id_by_thread == {}
        assert agent._coordinator_completed_tool_steps_by_thread == {}
    # Until its finaliser ran, a dropped stream keeps the record that its thread context
    # was taken down already.
    owned = [record for record in bla._THREAD_CONTEXT_OWNERSHIP.values() if any(a is record[5] for a in agents)]
    assert [record[-1] for record in owned] == ([True] if dropped_stream_open else [])
    assert bla._THREAD_ID_CVAR.get() is None
    assert THREAD not in (bla._STEP_COUNTER_CVAR.get() or {})


async def assert_next_stream_starts_afresh(parent, helper, dropped_stream_open=False) -> None:
    parent.model.responses = [final_answer("again")]
    parent.model.probe = SubProbe(Probe())
    events = [e async for e in parent.arun_a2a_stream("Again", configurable={"thread_id": THREAD})]
    assert [e["metadata"]["step_id"] for e in events[:1]] == ["status_update_001"]
    assert events[-1]["content"] == "again"
    assert_thread_clean(parent, helper, dropped_stream_open=dropped_stream_open)


async def stop_holding_an_item(stream, point: str, road: str, probe: Probe) -> None:
    """Reads until the item the point shows, then waits until the run is at the point."""
    async for item in stream:
        if is_held_item(point, item, road):
            break
    else:
        raise AssertionError(f"the stream ended before {point}")
    await reached(probe, point)


# arun_stream's graph runs in a task of LangGraph's own while the consumer holds an item, and
# shows no item of the sub-agent's run: it stops at the quick tool's output, the others working.
@pytest.mark.parametrize(("road", "point"), [("arun_a2a_stream", "in_tools"), ("arun_a2a_stream", "in_sub_agent"),
                                             ("arun_a2a_stream", "between_steps"), ("arun_stream", "in_tools")])
async def test_aclose_returns_with_the_run_stopped_and_the_thread_clean(road, point):
    probe = Probe()
    parent, helper = build(probe)
    probe.open_all(*POINTS[point]["opened"])
    before = pending_tasks()
    stream = start(parent, road)
    await stop_holding_an_item(stream, point, road, probe)
    await stream.aclose()
    assert probe.unfinished() == []
    assert pending_tasks() - before == set()
    assert_thread_clean(parent, helper)
    await assert_next_stream_starts_afresh(parent, helper)


@pytest.mark.parametrize("point", ["in_tools", "in_sub_agent", "between_steps"])
async def test_a_dropped_stream_leaves_nothing_the_next_stream_of_its_thread_takes_over(point):
    probe = Probe()
    parent, helper = build(probe)
    probe.open_all(*POINTS[point]["opened"])
    before = pending_tasks()
    stream = start(parent, "arun_a2a_stream")
    await stop_holding_an_item(stream, point, "arun_a2a_stream", probe)
    del stream
    gc.collect()
    # At once, before the loop's finaliser closed the dropped stream.
    await assert_next_stream_starts_afresh(parent, helper, dropped_stream_open=True)
    # The finaliser stops the dropped run later and finds nothing of the new stream to take down.
    await until(lambda: not probe.unfinished() and not pending_tasks() - before)
    assert_thread_clean(parent, helper)


@pytest.mark.parametrize("road", ["arun_a2a_stream", "arun_stream"])
@pytest.mark.parametrize("how", ["cancel", "timeout"])
@pytest.mark.parametrize("point", ["in_tools", "in_sub_agent", "in_model_call"])
async def test_a_cancelled_consumer_hears_it_once_the_run_stopped(road, how, point):
    probe = Probe()
    parent, helper = build(probe)
    probe.open_all(*POINTS[point]["opened"])
    before = pending_tasks()
    bound: list[asyncio.Timeout] = []
    seen = []

    async def consume():
        if how == "cancel":
            async for item in start(parent, road):
                seen.append(item)
            return
        async with asyncio.timeout(None) as timeout:
            bound.append(timeout)
            async for item in start(parent, road):
                seen.append(item)

    task = asyncio.create_task(consume())
    await reached(probe, point)
    await stop_and_expect(task, how, bound)
    assert probe.unfinished() == []
    assert pending_tasks() - before == set()
    assert_thread_clean(parent, helper)
    await assert_next_stream_starts_afresh(parent, helper)


async def test_langgraphs_own_astream_events_is_the_measure():
    """On the same graph, LangGraph's own stream has ended the run when its aclose() returns."""
    probe = Probe()
    parent, _ = build(probe)
    before = pending_tasks()
    events = parent._compiled_graph.astream_events(
        {"messages": [("user", "Go")]}, config={"configurable": {"thread_id": THREAD}}, version="v2")
    async for event in events:
        if event["event"] == "on_tool_end" and event["name"] == "quick":
            break
    await reached(probe, "in_tools")
    await events.aclose()
    assert probe.unfinished() == []
    assert pending_tasks() - before == set()
