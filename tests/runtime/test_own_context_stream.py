"""rt::own_context_stream: a platform async generator, and the generators nested in it, stepped and
closed inside one context of their own, a copy of the caller's. Each level of the nested chain below
sets a context variable on entry and resets it in its `finally`, as an OpenTelemetry span attaches and
detaches its context: a reset in another Context raises ValueError, which the level records."""

import asyncio
import contextlib
import contextvars
import gc

import pytest

from rt_test import own_context

LEVEL = contextvars.ContextVar("level", default="caller")
CALLER = contextvars.ContextVar("caller", default="unset")
OWNER = __name__


class Chain:
    """outer > middle > inner, each iterating the next with `async for` (so closing a level leaves the
    one below it suspended); inner yields `items` texts, then waits on `release` if it is given."""

    def __init__(self, items=2, release=None):
        self.ended = []  # "name" for a clean reset, "name: error" for a reset that failed
        self.all_ended = asyncio.Event()
        self.waiting = asyncio.Event()
        self.stream = own_context.own_context_stream(
            self.level("outer", self.level("middle", self.level("inner", None, items, release))), OWNER
        )

    async def level(self, name, below, items=0, release=None):
        token = LEVEL.set(name)
        try:
            if below is None:
                for i in range(items):
                    yield f"{name} {i}: caller {CALLER.get()}"
                if release is not None:
                    self.waiting.set()
                    await release.wait()
            else:
                async for item in below:
                    yield item
        finally:
            try:
                LEVEL.reset(token)
                self.ended.append(name)
            except ValueError as error:
                self.ended.append(f"{name}: {error}")
            if len(self.ended) == 3:
                self.all_ended.set()


IN_ORDER = ["inner", "middle", "outer"]


async def test_a_stream_closed_after_its_first_item_closes_every_level_innermost_first_in_its_context():
    CALLER.set("alice")
    chain = Chain()
    assert await chain.stream.__anext__() == "inner 0: caller alice"
    assert LEVEL.get() == "caller"  # what the levels set stays in the stream's own context
    await chain.stream.aclose()
    assert chain.ended == IN_ORDER


async def test_a_stream_read_to_its_end_ends_every_level_in_order():
    chain = Chain(items=2)
    assert [item async for item in chain.stream] == ["inner 0: caller unset", "inner 1: caller unset"]
    assert chain.ended == IN_ORDER


async def test_steps_and_closing_in_other_tasks_stay_in_the_streams_context():
    chain = Chain(items=3)
    assert await chain.stream.__anext__() == "inner 0: caller unset"
    assert await asyncio.create_task(chain.stream.__anext__()) == "inner 1: caller unset"
    await asyncio.create_task(chain.stream.aclose())
    assert chain.ended == IN_ORDER


async def test_a_dropped_stream_is_closed_by_the_loop_in_its_own_context():
    chain = Chain()
    assert await chain.stream.__anext__() == "inner 0: caller unset"
    chain.stream = None
    gc.collect()
    await chain.all_ended.wait()
    assert chain.ended == IN_ORDER


async def test_a_cancellation_while_the_innermost_level_waits_ends_every_level_in_order():
    chain = Chain(items=1, release=asyncio.Event())
    assert await chain.stream.__anext__() == "inner 0: caller unset"
    waiting = asyncio.create_task(chain.stream.__anext__())
    await chain.waiting.wait()
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    assert chain.ended == IN_ORDER
    with pytest.raises(StopAsyncIteration):
        await chain.stream.__anext__()


async def test_an_error_of_a_level_passes_on_after_the_levels_ended():
    async def failing():
        token = LEVEL.set("failing")
        try:
            yield 1
            raise KeyError("boom")
        finally:
            LEVEL.reset(token)

    stream = own_context.own_context_stream(failing(), OWNER)
    assert await stream.__anext__() == 1
    with pytest.raises(KeyError):
        await stream.__anext__()


async def test_generators_of_other_modules_are_left_to_their_owners():
    """A session held open past the stream (entered in a step, kept by an exit stack outside) is not
    the stream's to close."""
    namespace = {"__name__": "elsewhere.sessions", "contextlib": contextlib}
    exec(
        "@contextlib.asynccontextmanager\n"
        "async def session(log):\n"
        "    log.append('open')\n"
        "    try:\n"
        "        yield 'session'\n"
        "    finally:\n"
        "        log.append('closed')\n",
        namespace,
    )
    log = []
    async with contextlib.AsyncExitStack() as stack:

        async def uses_a_session():
            yield await stack.enter_async_context(namespace["session"](log))
            yield "more"

        stream = own_context.own_context_stream(uses_a_session(), OWNER)
        assert await stream.__anext__() == "session"
        await stream.aclose()
        assert log == ["open"]
    assert log == ["open", "closed"]


async def test_a_cancellation_closes_a_generator_it_passes_by_where_its_iterator_drops_it():
    """As ADK's model call: a generator suspended at a yield while the loop over it awaits a tool is
    not in the chain the cancellation unwinds; it is closed when that loop's frame lets go of it,
    after the tool and before the levels around the loop."""
    ended, waiting = [], asyncio.Event()

    async def level(name, body):
        token = LEVEL.set(name)
        try:
            async for item in body:
                yield item
        finally:
            LEVEL.reset(token)
            ended.append(name)

    async def model_call():
        async for item in level("model call", one_response()):
            yield item

    async def one_response():
        yield "call the tool"

    async def tool():
        token = LEVEL.set("tool")
        try:
            waiting.set()
            await asyncio.Event().wait()
        finally:
            LEVEL.reset(token)
            ended.append("tool")

    async def step():
        async for response in model_call():
            yield response
            await tool()

    stream = own_context.own_context_stream(level("agent", step()), OWNER)
    assert await stream.__anext__() == "call the tool"
    reading = asyncio.create_task(stream.__anext__())
    await waiting.wait()
    reading.cancel()
    with pytest.raises(asyncio.CancelledError):
        await reading
    assert ended == ["tool", "model call", "agent"]
