"""Shims: genuine Python functions in front of C++ ones pass the object-level
checks frameworks make, and still reach the C++ behaviour and clean-up."""
import asyncio
import inspect
import types

import pytest

import rt_test.coroutines as c

CLEANED_UP = ["cleanup-start", "cleanup-done", "released"]


async def settle(steps=5):
    for _ in range(steps):
        await asyncio.sleep(0)


@pytest.fixture
async def loop_errors():
    """Errors the running loop's exception handler receives."""
    errors = []
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _loop, context: errors.append(context))
    yield errors
    loop.set_exception_handler(None)


@pytest.mark.parametrize(
    "shim, target",
    [(c.add_shim, c.add), (c.sync_add_shim, c.sync_add), (c.stream_shim, c.stream), (c.count_shim, c.count)],
    ids=["coroutine", "function", "asyncgen", "asyncgen-plain"],
)
def test_shims_are_python_functions_that_look_like_the_target(shim, target):
    assert inspect.isfunction(shim) and isinstance(shim, types.FunctionType)
    assert inspect.signature(shim) == inspect.signature(target)
    for attr in ("__name__", "__qualname__", "__module__", "__doc__"):
        assert getattr(shim, attr) == getattr(target, attr)
    assert shim.__module__ == "rt_test.coroutines"
    # An unwrapping framework still ends at the Python function.
    assert inspect.unwrap(shim) is shim


def test_function_level_checks():
    assert inspect.iscoroutinefunction(c.add_shim) and asyncio.iscoroutinefunction(c.add_shim)
    assert inspect.isasyncgenfunction(c.stream_shim)
    assert not inspect.iscoroutinefunction(c.sync_add_shim)
    assert not inspect.isasyncgenfunction(c.sync_add_shim)


async def test_coroutine_shim_objects_pass_object_level_checks():
    co = c.add_shim(1, 2)
    assert inspect.iscoroutine(co) and isinstance(co, types.CoroutineType)
    assert await co == 3
    assert await c.add_shim(4) == 5
    assert await asyncio.gather(c.add_shim(1), asyncio.create_task(c.add_shim(2, b=5))) == [2, 7]


def test_function_shim_calls_through():
    assert c.sync_add_shim(2, b=3) == 5
    with pytest.raises(TypeError):
        c.sync_add_shim()


async def test_coroutine_shim_cancellation_reaches_cpp():
    log = []
    task = asyncio.create_task(c.guarded_sleep_shim(log, 10))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["start", "released"]


def test_shim_is_bound_as_a_method():
    class Holder:
        add = c.add_shim
        sync_add = c.sync_add_shim

    h = Holder()
    assert h.add.__self__ is h and h.add.__func__ is c.add_shim
    assert list(inspect.signature(h.add).parameters) == ["b"]
    assert list(inspect.signature(h.sync_add).parameters) == ["b"]


# ---------------------------------------------------------------- async generator shims


async def test_asyncgen_shim_objects_pass_object_level_checks():
    g = c.count_shim(3)
    assert inspect.isasyncgen(g) and isinstance(g, types.AsyncGeneratorType)
    assert [x async for x in g] == [0, 1, 2]


async def test_asyncgen_shim_early_break_reaches_the_cpp_cleanup(loop_errors):
    log = []
    async for x in c.stream_shim(log, 5):
        if x == 1:
            break
    await settle()
    assert log == CLEANED_UP
    assert loop_errors == []


async def test_asyncgen_shim_aclose_reaches_the_cpp_cleanup():
    log = []
    g = c.stream_shim(log, 5)
    assert await anext(g) == 0
    await g.aclose()
    assert log == CLEANED_UP


async def test_asyncgen_shim_aclose_before_first_step_runs_nothing():
    log = []
    g = c.stream_shim(log, 5)
    await g.aclose()
    assert log == []


async def test_asyncgen_shim_forwards_asend():
    g = c.echo_shim()
    assert await g.asend(None) == "ready"
    assert await g.asend(5) == ("got", 5)
    with pytest.raises(StopAsyncIteration):
        await g.asend(None)


async def test_asyncgen_shim_forwards_athrow():
    log = []
    g = c.handles_athrow_shim(log)
    assert await anext(g) == 0
    assert await g.athrow(ValueError("handled in C++")) == "recovered"
    assert str(log[0]) == "handled in C++"
    assert await anext(g) == 1
    err = KeyError("not handled")
    with pytest.raises(KeyError) as info:
        await g.athrow(err)
    assert info.value is err
    assert log[1:] == ["released"]


async def test_asyncgen_shim_consumer_cancellation_reaches_the_cpp_cleanup():
    log = []

    async def consume():
        async for _ in c.stream_shim(log, 5, 10):
            pass

    task = asyncio.create_task(consume())
    await settle(2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == CLEANED_UP


async def test_asyncgen_shim_exhaustion_runs_the_cleanup():
    log = []
    assert [x async for x in c.stream_shim(log, 2)] == [0, 1]
    assert log == ["exhausted"] + CLEANED_UP


async def test_asyncgen_shim_body_errors_reach_the_consumer():
    seen = []
    with pytest.raises(ValueError, match="generator failed"):
        async for x in c.fails_after_shim(2):
            seen.append(x)
    assert seen == [0, 1]


def test_shutdown_asyncgens_closes_a_suspended_shim_once():
    log = []
    kept = []
    errors = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda _loop, context: errors.append(context))
        g = c.stream_shim(log, 5)
        await anext(g)
        kept.append(g)

    asyncio.run(main())
    assert log == CLEANED_UP
    assert errors == []
