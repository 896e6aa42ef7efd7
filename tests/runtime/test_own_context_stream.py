"""rt::own_context_stream: a platform async generator, and the generators nested in it, stepped and
closed inside one context of their own, a copy of the caller's. Each level of the nested chain below
sets a context variable on entry and resets it in its `finally`, as an OpenTelemetry span attaches and
detaches its context: a reset in another Context raises ValueError, which the level records."""

import asyncio
import contextlib
import contextvars
import gc
import sys
import threading

import pytest

from rt_test import own_context

LEVEL = contextvars.ContextVar("level", default="caller")
CALLER = contextvars.ContextVar("caller", default="unset")
OWNER = __name__


class Chain:
    """outer > middle > inner, each iterating the next with `async for` (so closing a level leaves the
    one below it suspended until the loop lets go of it); inner yields `items` texts, then waits on `release` if it is given."""

    def __init__(self, items=2, release=None, owner=OWNER):
        self.ended = []  # "name" for a clean reset, "name: error" for a reset that failed
        self.all_ended = asyncio.Event()
        self.waiting = asyncio.Event()
        self.stream = own_context.own_context_stream(
            self.level("outer", lambda: self.level("middle", lambda: self.level("inner", None, items, release))),
            owner,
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
                async for item in below():  # held by the loop alone, as ADK holds a model's generator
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


@pytest.fixture(params=[OWNER, "another.module."], ids=["levels of the owner", "levels of another module"])
def owner(request):
    """The chain's levels as the owner's generators, noted and closed by the stream at its end, or as
    another module's (a user's model inside ADK's), closed only as the level around them lets go."""
    return request.param


async def test_a_stream_closed_after_its_first_item_closes_every_level_innermost_first_in_its_context(owner):
    CALLER.set("alice")
    chain = Chain(owner=owner)
    assert await chain.stream.__anext__() == "inner 0: caller alice"
    assert LEVEL.get() == "caller"  # what the levels set stays in the stream's own context
    await chain.stream.aclose()
    assert chain.ended == IN_ORDER


async def test_a_stream_read_to_its_end_ends_every_level_in_order(owner):
    chain = Chain(items=2, owner=owner)
    assert [item async for item in chain.stream] == ["inner 0: caller unset", "inner 1: caller unset"]
    assert chain.ended == IN_ORDER


async def test_steps_and_closing_in_other_tasks_stay_in_the_streams_context(owner):
    chain = Chain(items=3, owner=owner)
    assert await chain.stream.__anext__() == "inner 0: caller unset"
    assert await asyncio.create_task(chain.stream.__anext__()) == "inner 1: caller unset"
    await asyncio.create_task(chain.stream.aclose())
    assert chain.ended == IN_ORDER


async def test_a_dropped_stream_is_closed_by_the_loop_in_its_own_context(owner):
    chain = Chain(owner=owner)
    assert await chain.stream.__anext__() == "inner 0: caller unset"
    chain.stream = None
    gc.collect()
    await chain.all_ended.wait()
    assert chain.ended == IN_ORDER


async def test_a_cancellation_while_the_innermost_level_waits_ends_every_level_in_order(owner):
    chain = Chain(items=1, release=asyncio.Event(), owner=owner)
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


@contextlib.contextmanager
def no_asyncgen_hooks():
    """The thread without async-generator hooks, as under nest_asyncio's run."""
    saved = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(None, None)
    try:
        yield
    finally:
        sys.set_asyncgen_hooks(*saved)


def ticker(ended, cyclic=False):
    """A user's generator that sets the level and resets it in its `finally`; a cyclic one holds a
    list that holds it, a reference cycle only the collector breaks."""

    async def ticks(box):
        token = LEVEL.set("ticker")
        try:
            while True:
                yield "tick"
        finally:
            try:
                LEVEL.reset(token)
                ended.append(("ticker", threading.get_ident()))
            except ValueError as error:
                ended.append(f"ticker: {error}")

    box = []
    generator = ticks(box)
    if cyclic:
        box.append(generator)
    return generator


@pytest.mark.parametrize("hooks", ["the loop's hooks", "no hooks"])
async def test_a_generator_a_step_drops_is_closed_there_in_the_streams_context(hooks):
    """A tool that starts a generator of its own and drops it: its clean-up runs as it is dropped,
    with the loop's finalizer in force or with none (where the loop would never see it)."""
    ended = []

    async def run_with_a_tool():
        started = ticker(ended)
        assert await started.__anext__() == "tick"
        del started
        yield list(ended)

    with no_asyncgen_hooks() if hooks == "no hooks" else contextlib.nullcontext():
        stream = own_context.own_context_stream(run_with_a_tool(), "another.module.")
        assert await stream.__anext__() == [("ticker", threading.get_ident())]
        await stream.aclose()


async def test_a_generator_collected_in_another_thread_is_closed_on_the_loop_in_the_streams_context():
    ended = []

    async def run_with_a_tool():
        started = ticker(ended, cyclic=True)
        assert await started.__anext__() == "tick"
        del started  # the generator now lives only in its own cycle
        yield "dropped"

    gc.disable()
    try:
        stream = own_context.own_context_stream(run_with_a_tool(), "another.module.")
        assert await stream.__anext__() == "dropped"
        collector = threading.Thread(target=gc.collect)
        collector.start()
        collector.join()
    finally:
        gc.enable()
    for _ in range(100):
        if ended:
            break
        await asyncio.sleep(0)
    assert ended == [("ticker", threading.get_ident())]
    await stream.aclose()


def test_with_no_loop_a_clean_up_that_awaits_is_reported_as_cpython_reports_it(monkeypatch):
    """A stream stepped by hand, with no loop to run the rest of a clean-up that awaits: the clean-up
    runs to its first await, and the generator is reported as one that ignored GeneratorExit."""
    ended, reported = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: reported.append(repr(unraisable.exc_value)))

    async def awaits_in_its_finally():
        try:
            yield "tick"
        finally:
            ended.append("clean-up started")
            await asyncio.sleep(0)
            ended.append("clean-up ended")

    async def run_with_a_tool():
        started = awaits_in_its_finally()
        assert await started.__anext__() == "tick"
        del started
        yield list(ended)

    with no_asyncgen_hooks():
        stream = own_context.own_context_stream(run_with_a_tool(), "another.module.")
        with pytest.raises(StopIteration) as first:
            stream.__anext__().send(None)
        with pytest.raises(StopIteration):
            stream.aclose().send(None)
    assert first.value.value == ["clean-up started"]
    assert reported == ["RuntimeError('async generator ignored GeneratorExit')"]
