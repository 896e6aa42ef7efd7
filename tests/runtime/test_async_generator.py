"""C++ async generators behave as native ones: iteration, asend/athrow/aclose,
clean-up that awaits, and the event loop's async-generator hooks."""
import asyncio
import collections.abc
import contextlib
import gc
import sys
import weakref

import pytest

import rt_test.coroutines as c

CLEANED_UP = ["cleanup-start", "cleanup-done", "released"]


async def settle(steps=5):
    """Let tasks the loop scheduled (aclose from the finalizer hook) run."""
    for _ in range(steps):
        await asyncio.sleep(0)


async def collect(agen):
    return [x async for x in agen]


async def outcome(awaitable):
    try:
        return ("ok", await awaitable)
    except BaseException as e:  # noqa: BLE001 - the outcome is the point
        return (type(e), str(e))


# ---------------------------------------------------------------- the object


def test_object_looks_like_an_async_generator():
    g = c.count(2)
    assert isinstance(g, collections.abc.AsyncGenerator)
    assert isinstance(g, collections.abc.AsyncIterator)
    assert g.__aiter__() is g
    assert g.__name__ == "count" and g.__qualname__ == "count"
    assert repr(g).startswith("<async_generator object count at 0x")
    assert type(g).__name__ == "async_generator"
    assert g.ag_running is False and g.ag_await is None and g.ag_frame is None
    assert weakref.ref(g)() is g


async def test_async_for_and_builtins():
    assert await collect(c.count(4)) == [0, 1, 2, 3]
    g = c.count(1)
    assert await anext(aiter(g)) == 0
    assert await anext(g, "end") == "end"
    with pytest.raises(StopAsyncIteration):
        await anext(g)


async def test_values_after_awaits_inside_the_body():
    log = []
    assert await collect(c.stream(log, 3, 0.001)) == [0, 1, 2]
    assert log == ["exhausted"] + CLEANED_UP


async def test_awaiting_python_objects_inside_the_body():
    fut = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(fut.set_result, "from future")
    assert await collect(c.yield_awaited(fut)) == ["from future"]
    assert await collect(c.yield_awaited(c.sleep_add(1, 2))) == [3]


def test_driving_the_awaitables_by_hand():
    g = c.count(2)
    step = g.__anext__()
    assert step.__await__() is step and iter(step) is step
    with pytest.raises(StopIteration) as info:
        step.send(None)
    assert info.value.value == 0
    with pytest.raises(StopIteration) as info:
        next(g.asend(None))
    assert info.value.value == 1
    with pytest.raises(StopAsyncIteration):
        g.__anext__().send(None)


# ---------------------------------------------------------------- asend


async def test_asend_values_reach_co_yield():
    g = c.echo()
    assert await g.asend(None) == "ready"
    assert await g.asend(5) == ("got", 5)
    assert await g.asend((1, 2)) == ("got", (1, 2))
    with pytest.raises(StopAsyncIteration):
        await g.asend(None)


async def test_asend_non_none_first_is_refused_like_python():
    async def native():
        yield 1

    got = []
    for g in (native(), c.echo()):
        with pytest.raises(TypeError) as info:
            await g.asend(1)
        got.append(str(info.value))
    assert got == ["can't send non-None value to a just-started async generator"] * 2


# ---------------------------------------------------------------- athrow


@pytest.mark.parametrize(
    "args",
    [(ValueError("bad"),), (ValueError,), (ValueError, "bad"), (ValueError, ValueError("bad"), None)],
    ids=["instance", "class", "class-value", "three-args"],
)
async def test_handled_athrow_yields_again(args):
    log = []
    g = c.handles_athrow(log)
    assert await anext(g) == 0
    assert await g.athrow(*args) == "recovered"
    assert await anext(g) == 1
    assert isinstance(log[0], ValueError)
    await g.aclose()
    assert log[1:] == ["released"]


async def test_unhandled_athrow_finishes_the_generator():
    log = []
    g = c.handles_athrow(log)
    await anext(g)
    err = KeyError("unhandled")
    with pytest.raises(KeyError) as info:
        await g.athrow(err)
    assert info.value is err
    assert log == ["released"]
    with pytest.raises(StopAsyncIteration):
        await anext(g)
    assert await g.athrow(ValueError) is None  # finished: nothing to throw into


async def test_athrow_before_the_first_step_raises_without_running_the_body():
    log = []
    g = c.handles_athrow(log)
    with pytest.raises(ValueError):
        await g.athrow(ValueError("early"))
    assert log == []
    with pytest.raises(StopAsyncIteration):
        await anext(g)


async def test_athrow_with_bad_arguments():
    g = c.count(3)
    await anext(g)
    with pytest.raises(TypeError, match="exceptions must be classes or instances deriving from BaseException"):
        await g.athrow(1)
    assert await anext(g) == 1  # the generator is unaffected
    await g.aclose()


# ---------------------------------------------------------------- aclose and clean-up


async def test_aclose_runs_a_cleanup_that_awaits():
    log = []
    g = c.stream(log, 5)
    assert await anext(g) == 0
    assert await g.aclose() is None
    assert log == CLEANED_UP
    assert await g.aclose() is None  # again: nothing to do
    with pytest.raises(StopAsyncIteration):
        await anext(g)


async def test_aclose_before_the_first_step_runs_nothing():
    log = []
    g = c.stream(log, 5)
    await g.aclose()
    assert log == []
    with pytest.raises(StopAsyncIteration):
        await anext(g)


async def test_contextlib_aclosing():
    log = []
    async with contextlib.aclosing(c.stream(log, 5)) as g:
        async for x in g:
            if x == 2:
                break
    assert log == CLEANED_UP


async def test_yielding_while_closing_is_refused_like_python():
    async def native():
        try:
            yield 1
        except BaseException:
            yield 2

    got = []
    for g in (native(), c.ignores_exit()):
        await anext(g)
        got.append(await outcome(g.aclose()))
    assert got == [(RuntimeError, "async generator ignored GeneratorExit")] * 2


async def test_cancelling_the_consumer_runs_the_cleanup():
    log = []

    async def consume():
        async for _ in c.stream(log, 5, 10):
            pass

    task = asyncio.create_task(consume())
    await settle(2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == CLEANED_UP


# ---------------------------------------------------------------- errors


async def test_body_exceptions_reach_the_consumer():
    seen = []
    with pytest.raises(ValueError, match="generator failed"):
        async for x in c.fails_after(2):
            seen.append(x)
    assert seen == [0, 1]


async def test_stop_async_iteration_escaping_the_body():
    g = c.raise_stop_async()
    await anext(g)
    with pytest.raises(RuntimeError, match="^async generator raised StopAsyncIteration$") as info:
        await anext(g)
    assert isinstance(info.value.__cause__, StopAsyncIteration)


@pytest.mark.parametrize("second", ["__anext__", "asend", "athrow", "aclose"])
async def test_concurrent_steps_are_refused_like_python(second):
    async def native():
        await asyncio.sleep(0.01)
        yield 1

    def call(g):
        if second == "asend":
            return g.asend(None)
        if second == "athrow":
            return g.athrow(ValueError)
        return getattr(g, second)()

    got = []
    for g, first_value in ((native(), 1), (c.stream([], 3, 0.01), 0)):
        first = asyncio.ensure_future(anext(g))
        await asyncio.sleep(0)
        got.append(await outcome(call(g)))
        assert await first == first_value
        await g.aclose()
    assert got[0] == got[1]
    assert got[0][0] is RuntimeError and "asynchronous generator is already running" in got[0][1]


async def test_awaitables_cannot_be_reused():
    g = c.count(3)
    step = g.__anext__()
    assert await step == 0
    assert await outcome(step) == (RuntimeError, "cannot reuse already awaited __anext__()/asend()")
    closing = g.aclose()
    await closing
    assert await outcome(closing) == (RuntimeError, "cannot reuse already awaited aclose()/athrow()")


# ---------------------------------------------------------------- the event loop's hooks


async def test_early_break_is_cleaned_up_by_the_loop():
    log = []
    async for x in c.stream(log, 5):
        if x == 1:
            break
    await settle()
    assert log == CLEANED_UP


async def test_first_step_registers_with_the_loop():
    loop = asyncio.get_running_loop()
    g = c.count(3)
    assert g not in loop._asyncgens
    await anext(g)
    assert g in loop._asyncgens
    await g.aclose()


async def test_abandoned_generator_is_closed_by_the_loop():
    log = []
    g = c.stream(log, 5)
    await anext(g)
    ref = weakref.ref(g)
    del g
    gc.collect()
    await settle()
    assert log == CLEANED_UP
    gc.collect()
    assert ref() is None


def test_shutdown_asyncgens_closes_suspended_generators_at_run_exit():
    log = []
    kept = []

    async def main():
        g = c.stream(log, 5)
        await anext(g)
        kept.append(g)  # still referenced, so only shutdown_asyncgens closes it

    asyncio.run(main())
    assert log == CLEANED_UP


def test_custom_hooks_see_first_step_and_finalization():
    seen = []
    old = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=lambda g: seen.append(("first", g.__name__)),
                           finalizer=lambda g: seen.append(("final", g.__name__)))
    try:
        g = c.count(3)
        with pytest.raises(StopIteration):
            g.__anext__().send(None)
        del g
        gc.collect()
    finally:
        sys.set_asyncgen_hooks(*old)
    assert seen == [("first", "count"), ("final", "count")]


def test_without_hooks_a_dropped_generator_closes_synchronously(monkeypatch):
    unraisable = []
    # Keep only the message: the hook's argument references the generator.
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(str(u.exc_value)))
    old = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=None, finalizer=None)
    try:
        log = []
        g = c.handles_athrow(log)
        with pytest.raises(StopIteration):
            g.__anext__().send(None)
        del g
        gc.collect()
        assert log == ["released"]
        # A clean-up that awaits cannot run synchronously, as for native
        # async generators: the failure is reported, not raised.
        log = []
        g = c.stream(log, 3)
        step = g.__anext__()
        assert step.send(None) is None  # the body's sleep(0) yields to the (absent) loop
        with pytest.raises(StopIteration):
            step.send(None)
        del g, step
        gc.collect()
    finally:
        sys.set_asyncgen_hooks(*old)
    assert log == ["cleanup-start", "released"]
    assert unraisable == ["async generator ignored GeneratorExit"]


# ---------------------------------------------------------------- forwarding loops close their source


async def inner_source(log, gate=None):
    try:
        yield 1
        if gate is not None:
            await gate.wait()
        yield 2
    finally:
        log.append("inner-finally")
        await asyncio.sleep(0)  # a clean-up that awaits
        log.append("inner-closed")


class PlainIterator:
    """An async iterator with no aclose()."""

    def __init__(self):
        self.items = [1, 2]

    def __aiter__(self):
        return self

    async def __anext__(self):
        if not self.items:
            raise StopAsyncIteration
        return self.items.pop(0)


async def test_forwarding_loop_closes_its_source_before_its_own_close_returns():
    log = []
    outer = c.forward(inner_source(log))
    assert await outer.__anext__() == 1
    await outer.aclose()
    assert log == ["inner-finally", "inner-closed"]
    # Exhaustion, an inner error and a source without aclose() pass as they are.
    assert await collect(c.forward(c.count(3))) == [0, 1, 2]
    with pytest.raises(ValueError, match="generator failed"):
        await collect(c.forward(c.fails_after(1)))
    plain = c.forward(PlainIterator())
    assert await plain.__anext__() == 1
    await plain.aclose()
    assert await c.first_then_close(inner_source(log := [])) == 1 and log == ["inner-finally", "inner-closed"]


async def test_forwarding_loop_closes_its_source_when_its_consumer_is_cancelled_or_fails():
    log, gate = [], asyncio.Event()
    outer = c.forward(inner_source(log, gate))
    reached = asyncio.Event()

    async def consume():
        async for item in outer:
            reached.set()
            assert item == 1

    task = asyncio.create_task(consume())
    await reached.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["inner-finally", "inner-closed"]

    # athrow at the outer's yield: the source is closed, the error passes.
    log = []
    outer = c.forward(inner_source(log))
    await outer.__anext__()
    with pytest.raises(KeyError):
        await outer.athrow(KeyError("stop"))
    assert log == ["inner-finally", "inner-closed"]
