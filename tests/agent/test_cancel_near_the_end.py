"""A call whose task is cancelled ends with the cancellation, however near the end of its run the cancel
arrives, on every road and through sub-agents.

LangGraph ends each graph stream by cancelling the task that waits for the stream's items and awaiting
it under suppress(CancelledError). A cancellation of the caller that arrives during that await is handed
by asyncio to the waiter task, and the suppress spends it. Where the caller's task awaits that stream
through a task (a sub-agent runs inside a tool, which LangChain runs in a task of its own; a stream's
own end runs in the consumer's task), the call would go on and return its normal answer.

`HeldStreamEnd` holds one such end open until the test's cancellation reaches it, so every road is
cancelled exactly there; a tool that ends normally when cancelled is the same fault in a user's code;
a bounded sweep over the end of a run checks the same rule by timing.
"""

import asyncio
import pathlib
import sys
import time
import uuid
from typing import Any

import httpx
import pytest
from a2a.server.tasks import InMemoryTaskStore
from a2a.types import AgentCapabilities, AgentCard
from pydantic import Field
from langchain_core.tools import BaseTool, StructuredTool
from langgraph.checkpoint.memory import InMemorySaver

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from bounds import scaled  # noqa: E402
from react_agent_tools import Countdown, FetchReport  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402

from vesk_agents.agent import langgraph_react_agent as lra  # noqa: E402
from vesk_agents.utils.langgraph.tool_output_management import ToolOutputConfig, ToolOutputManager  # noqa: E402


class _HeldWaiter(asyncio.tasks._PyTask):
    """A graph stream's waiter task. LangGraph's runner lets go of it after each step; that is left
    to the stream's end (`_cleanup_waiter`), which cancels and awaits it. Cancelled there as the
    held one, it stays pending (an item put meanwhile does not end it) until it is cancelled once
    more: by the test's cancellation of the call, when asyncio passes that down the awaiting tasks."""

    def __init__(self, hold, wait, **kwargs):
        self._hold = hold
        self._held = False
        self._gate = kwargs["loop"].create_future()
        super().__init__(self._held_open(wait), **kwargs)

    async def _held_open(self, wait):
        await wait
        if self._held:
            await self._gate

    def cancel(self, msg=None):
        hold = self._hold
        if self._held:
            self._held = False
            hold.released = True
            return super().cancel(msg)
        caller = sys._getframe(1).f_code.co_name
        if caller == "atick":
            return True
        if caller == "_cleanup_waiter":
            hold.ends += 1
            if hold.ends == hold.nth:
                self._held = True
                hold.waiter = self
                hold.reached.set()
                return True
        return super().cancel(msg)


class HeldStreamEnd:
    """Holds the `nth` end of a graph stream in the event loop (1 = the first to end) open.
    `released` tells whether the test's cancellation went through the held end."""

    def __init__(self, nth: int) -> None:
        self.nth = nth
        self.ends = 0
        self.reached = asyncio.Event()
        self.released = False
        self.waiter = None

    def factory(self, loop, coro, **kwargs):
        if getattr(coro, "__qualname__", "") == "AsyncQueue.wait":
            return _HeldWaiter(self, coro, loop=loop, **kwargs)
        return asyncio.Task(coro, loop=loop, **kwargs)

    async def __aenter__(self):
        self.loop = asyncio.get_running_loop()
        self.loop.set_task_factory(self.factory)
        return self

    async def __aexit__(self, *exc):
        self.loop.set_task_factory(None)
        # Where the call's cancellation went another way, the held end is let go here, and the
        # run's tasks that still await it end.
        if self.waiter is not None and not self.waiter.done():
            self.waiter._held = False
            self.waiter.cancel()
        if self.waiter is not None:
            await asyncio.wait([self.waiter])
        for _ in range(100):
            await asyncio.sleep(0)


class SleepingModel(ScriptedChatModel):
    """A scripted model that may sleep before each answer."""

    delay: float = 0.0

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs):
        if self.delay:
            await asyncio.sleep(self.delay)
        return await super()._agenerate(messages, stop, run_manager, **kwargs)

    async def _astream(self, messages, stop=None, run_manager=None, **kwargs):
        if self.delay:
            await asyncio.sleep(self.delay)
        async for chunk in super()._astream(messages, stop, run_manager, **kwargs):
            yield chunk


def quick_tool(name: str) -> StructuredTool:
    async def run(x: str) -> str:
        return f"{name} done"

    return StructuredTool.from_function(coroutine=run, name=name, description=f"The {name} tool.")


def delegating(name: str, sub_agent, sub_name: str):
    """An agent that delegates to `sub_agent`, then answers; and its model."""
    model = SleepingModel(responses=[tool_call_message((f"delegate_to_{sub_name}", {"query": "help"})),
                                     final_answer(f"{name} done")])
    agent = lra.LangGraphReactAgent(name=name, description=f"{name}.", instruction="Delegate.", agents=[sub_agent],
                                    model=model)
    return agent, model


def leaf(delay: float = 0.0):
    model = SleepingModel(delay=delay, responses=[tool_call_message(("helper_tool", {"x": "1"})), final_answer("helped")])
    return lra.LangGraphReactAgent(name="Helper", description="Helps.", instruction="Help.",
                                   tools=[quick_tool("helper_tool")], model=model)


def hierarchy(depth: int):
    """Boss delegating to Helper (depth 1), or Boss to Mid to Helper (depth 2): (boss, the models by name)."""
    models = {}
    agent, name = leaf(), "Helper"
    if depth == 2:
        agent, models["Mid"] = delegating("Mid", agent, name)
        name = "Mid"
    boss, models["Boss"] = delegating("Boss", agent, name)
    return boss, models


async def consume(agent, road: str) -> None:
    if road == "arun":
        await agent.arun("Go")
        return
    async for _ in getattr(agent, road)("Go"):
        pass


async def cancel_at(hold: HeldStreamEnd, how: str, call):
    """Runs `call` until the held end is reached, then cancels it `how`, and expects the cancellation
    out of it."""
    if how == "task.cancel":
        task = asyncio.ensure_future(call)
        await hold.reached.wait()
        assert task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return

    async def expire(timeout):
        await hold.reached.wait()
        timeout.reschedule(asyncio.get_running_loop().time())

    with pytest.raises(TimeoutError):
        async with asyncio.timeout(None) as timeout:
            expiring = asyncio.ensure_future(expire(timeout))
            try:
                await call
            finally:
                expiring.cancel()


# The stream ends of each road, in the order they end. A sub-agent's stream ends inside the
# parent's tool call, which LangChain runs in a task that `arun` awaits: there the call's
# cancellation passes through the held end. The typed event stream's own graph stream ends in the
# consumer's task: there too. Elsewhere it reaches the caller's task first, and the held end is let
# go as the run stops.
ENDS = [
    ("arun", 1, "Helper's stream"),
    ("arun_stream", 1, "Helper's stream"),
    ("arun_a2a_stream", 1, "Helper's stream"),
    ("arun_a2a_stream", 2, "the run's own stream"),
]


@pytest.mark.parametrize("how", ["task.cancel", "asyncio.timeout"])
@pytest.mark.parametrize(("road", "nth", "end"), ENDS, ids=[f"{r}-{e}" for r, _, e in ENDS])
async def test_a_cancel_at_a_graph_streams_end_ends_the_call(road, nth, end, how):
    boss, models = hierarchy(1)
    async with asyncio.timeout(scaled(60)):
        async with HeldStreamEnd(nth) as hold:
            await cancel_at(hold, how, consume(boss, road))
    # The run stopped before the call ended: the cancellation let the held end go.
    assert hold.released
    if nth == 1:
        # Cancelled inside the delegation: the parent never asked its model again.
        assert len(models["Boss"].calls) == 1


# Boss delegates to Mid, which delegates to Helper: Helper's stream ends first, then Mid's.
@pytest.mark.parametrize(("road", "nth", "mid_calls"), [("arun", 1, 1), ("arun", 2, 2), ("arun_a2a_stream", 2, 2)])
async def test_a_cancel_at_a_nested_sub_agents_end_ends_the_call(road, nth, mid_calls):
    boss, models = hierarchy(2)
    async with asyncio.timeout(scaled(60)):
        async with HeldStreamEnd(nth) as hold:
            await cancel_at(hold, "task.cancel", consume(boss, road))
    assert hold.released
    assert len(models["Boss"].calls) == 1
    assert len(models["Mid"].calls) == mid_calls


def card() -> AgentCard:
    return AgentCard(name="Boss", description="Delegates.", url="http://agent/", version="1.0",
                     capabilities=AgentCapabilities(streaming=True), defaultInputModes=["text"],
                     defaultOutputModes=["text"], skills=[])


def rpc(method: str, params: dict) -> dict:
    return {"jsonrpc": "2.0", "id": uuid.uuid4().hex, "method": method, "params": params}


async def test_a_served_request_cancelled_at_its_streams_end_is_canceled_without_the_answer():
    boss, _ = hierarchy(1)
    store = InMemoryTaskStore()
    app = boss.to_a2a(card(), task_store=store)
    message = {"role": "user", "parts": [{"kind": "text", "text": "Go"}], "messageId": uuid.uuid4().hex}
    async with asyncio.timeout(scaled(60)):
        async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://agent") as client:
            # The executor's stream ends second, after the sub-agent's.
            async with HeldStreamEnd(2) as hold:
                send = asyncio.ensure_future(client.post("/", json=rpc("message/send", {"message": message})))
                await hold.reached.wait()
                (task_id,) = store.tasks
                cancel = await client.post("/", json=rpc("tasks/cancel", {"id": task_id}))
                answer = (await send).json()
            got = (await client.post("/", json=rpc("tasks/get", {"id": task_id}))).json()
    assert hold.released
    assert cancel.json()["result"]["status"]["state"] == "canceled"
    for task in (answer["result"], got["result"]):
        assert task["status"]["state"] == "canceled"
        texts = [part.get("text") for artifact in task.get("artifacts") or [] for part in artifact["parts"]]
        assert "Boss done" not in texts


class AbsorbingStreamer(BaseTool):
    """A streaming tool that ends quietly when cancelled."""

    name: str = "streamer"
    description: str = "Streams, then waits."
    reached: Any = Field(default=None, exclude=True)

    def _run(self, x: str) -> str:
        raise AssertionError("a streaming tool is not invoked")

    async def arun_streaming(self, x: str, config=None, **kwargs):
        yield {"event_type": "tool_call", "content": "working"}
        try:
            self.reached.set()
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            return


def absorbing_tool(reached: asyncio.Event) -> StructuredTool:
    async def run(x: str) -> str:
        try:
            reached.set()
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            return "cancelled, but answering"
        return "done"

    return StructuredTool.from_function(coroutine=run, name="absorber", description="Waits.")


@pytest.mark.parametrize("road", ["arun", "arun_a2a_stream"])
@pytest.mark.parametrize("kind", ["tool", "streaming tool"])
async def test_a_tool_that_ends_normally_when_cancelled_does_not_keep_the_call_going(kind, road):
    reached = asyncio.Event()
    tool = absorbing_tool(reached) if kind == "tool" else AbsorbingStreamer(reached=reached)
    model = SleepingModel(responses=[tool_call_message((tool.name, {"x": "1"})), final_answer("answered")])
    agent = lra.LangGraphReactAgent(name="Worker", instruction="Work.", tools=[tool], model=model)
    async with asyncio.timeout(scaled(60)):
        task = asyncio.ensure_future(consume(agent, road))
        await reached.wait()
        assert task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert len(model.calls) == 1


# ---------------------------------------------------------------- by timing

async def checked(call):
    """The call's result, after checking that nobody had asked its task to stop meanwhile."""
    result = await call
    assert asyncio.current_task().cancelling() == 0, "the call gave its normal result after its task was cancelled"
    return result


def sweep_parent(helper):
    """A parent with a stored tool output, two tools at once, a streaming tool and a sub-agent, each of
    its model's answers and its sub-agent's a few milliseconds away."""
    model = SleepingModel(delay=0.005, responses=[
        tool_call_message(("fetch_report", {"topic": "t"})),
        tool_call_message(("slow_a", {"x": "a"}), ("slow_b", {"x": "b"})),
        tool_call_message(("countdown", {"n": 2})),
        tool_call_message(("delegate_to_Helper", {"query": "help"})),
        final_answer("Boss done")])
    return lra.LangGraphReactAgent(
        name="Boss", instruction="Delegate.", agents=[helper], model=model,
        tools=[FetchReport(), quick_tool("slow_a"), quick_tool("slow_b"), Countdown()],
        tool_output_manager=ToolOutputManager(ToolOutputConfig()), checkpointer=InMemorySaver())


async def cancelled_after(how: str, delay: float) -> str:
    call = checked(sweep_parent(leaf(delay=0.005)).arun("Go"))
    try:
        if how == "asyncio.timeout":
            async with asyncio.timeout(delay):
                await call
        elif how == "wait_for":
            await asyncio.wait_for(call, delay)
        else:
            task = asyncio.ensure_future(call)
            await asyncio.sleep(delay)
            task.cancel()
            await task
    except (TimeoutError, asyncio.CancelledError):
        return "cancelled"
    return "answered"


POINTS = 12


@pytest.mark.parametrize("how", ["asyncio.timeout", "wait_for", "task.cancel"])
async def test_no_call_answers_after_a_cancel_over_the_end_of_a_run(how):
    lengths = []
    for _ in range(2):
        started = time.perf_counter()
        await checked(sweep_parent(leaf(delay=0.005)).arun("Go"))
        lengths.append(time.perf_counter() - started)
    # The points walk along the end of a run: later after a cancelled run, earlier after one that
    # had ended, so they stay there however fast the machine runs them.
    delay = min(lengths) * 0.9
    outcomes = []
    for _ in range(POINTS):
        outcomes.append(await cancelled_after(how, delay))
        delay *= 1.02 if outcomes[-1] == "cancelled" else 0.85
    # What matters is checked inside `checked`; the walk must also have cancelled runs, not only
    # found them ended.
    assert "cancelled" in outcomes
