"""C++ coroutines behave as Python coroutines for asyncio and for callers."""
import asyncio
import collections.abc
import contextvars
import gc
import sys
import traceback
import types
import warnings
import weakref

import pytest

import rt_test.coroutines as c

from bounds import scaled


async def py_await(awaitable):
    """What a Python coroutine does with the same awaitable."""
    return await awaitable


async def py_immediate():
    return 1


def outcome(coro_fn, *args):
    """(type, message) of what awaiting coro_fn(*args) raises, or ("ok", result)."""

    async def run():
        try:
            return ("ok", await coro_fn(*args))
        except BaseException as e:  # noqa: BLE001 - the outcome is the point
            return (type(e), str(e))

    return run()


# ---------------------------------------------------------------- the object


def test_object_looks_like_a_coroutine():
    co = c.add(1, 2)
    try:
        assert asyncio.iscoroutine(co)
        assert isinstance(co, collections.abc.Coroutine)
        assert isinstance(co, collections.abc.Awaitable)
        assert co.__name__ == "add" and co.__qualname__ == "add"
        assert repr(co).startswith("<coroutine object add at 0x")
        assert type(co).__name__ == "coroutine" and type(co).__module__.endswith("_runtime")
        assert co.cr_running is False and co.cr_suspended is False
        assert co.cr_await is None and co.cr_frame is None
        assert weakref.ref(co)() is co
    finally:
        co.close()


def test_names_are_writable_and_checked():
    co = c.add(1)
    co.__name__ = "renamed"
    co.__qualname__ = "Owner.renamed"
    assert repr(co).startswith("<coroutine object Owner.renamed at")
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        co.__name__ = 1
    co.close()


def test_type_cannot_be_instantiated_from_python():
    co = c.add(1)
    with pytest.raises(TypeError):
        type(co)()
    co.close()


async def test_task_repr_shows_the_name():
    task = asyncio.create_task(c.sleep_add(1, 2, 0.01))
    assert "sleep_add()" in repr(task)
    assert await task == 3


# ---------------------------------------------------------------- asyncio accepts it


async def _in_task_group():
    async with asyncio.TaskGroup() as tg:
        t = tg.create_task(c.sleep_add(1, 2, 0.01))
    return t.result()


async def _under_timeout():
    async with asyncio.timeout(scaled(5)):
        return await c.sleep_add(1, 2, 0.01)


@pytest.mark.parametrize(
    "run",
    [
        pytest.param(lambda: c.sleep_add(1, 2), id="await"),
        pytest.param(lambda: asyncio.create_task(c.sleep_add(1, 2)), id="create_task"),
        pytest.param(lambda: asyncio.ensure_future(c.sleep_add(1, 2)), id="ensure_future"),
        pytest.param(lambda: asyncio.wait_for(c.sleep_add(1, 2, 0.01), 5), id="wait_for"),
        pytest.param(_in_task_group, id="TaskGroup"),
        pytest.param(_under_timeout, id="timeout"),
        pytest.param(lambda: asyncio.shield(c.sleep_add(1, 2)), id="shield"),
    ],
)
async def test_asyncio_accepts_cpp_coroutines(run):
    assert await run() == 3


async def test_gather_runs_them_concurrently():
    order = []

    async def note(tag, delay):
        await asyncio.sleep(delay)
        order.append(tag)

    results = await asyncio.gather(
        c.sleep_add(1, 1, 0.05), note("python", 0.02), c.sleep_add(2, 2, 0.0), c.direct(10)
    )
    assert results == [2, None, 4, 11]
    assert order == ["python"]


def test_asyncio_run_accepts_one():
    assert asyncio.run(c.sleep_add(20, 22, 0)) == 42


async def test_wait_accepts_their_tasks():
    done, pending = await asyncio.wait([asyncio.create_task(c.sleep_add(1, 1)), asyncio.create_task(c.add(2))])
    assert sorted(t.result() for t in done) == [2, 3] and not pending


# ---------------------------------------------------------------- cancellation


async def test_cancel_runs_raii_destructors():
    log = []
    task = asyncio.create_task(c.guarded_sleep(log, 10))
    await asyncio.sleep(0)
    assert log == ["start"]
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert log == ["start", "released"]


async def test_cancel_inside_gather_cancels_every_cpp_coroutine():
    logs = [[], [], []]
    gathered = asyncio.gather(*(c.guarded_sleep(log, 10) for log in logs))
    await asyncio.sleep(0)
    gathered.cancel()
    with pytest.raises(asyncio.CancelledError):
        await gathered
    assert logs == [["start", "released"]] * 3


async def test_cancelled_before_first_step_never_runs_the_body():
    log = []
    task = asyncio.create_task(c.guarded_sleep(log, 10))
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == []


@pytest.mark.parametrize("how", ["wait_for", "timeout"])
async def test_timeouts_cancel_at_the_co_await(how):
    log = []
    with pytest.raises(TimeoutError):
        if how == "wait_for":
            await asyncio.wait_for(c.guarded_sleep(log, 10), 0.01)
        else:
            async with asyncio.timeout(0.01):
                await c.guarded_sleep(log, 10)
    assert log == ["start", "released"]


async def test_task_group_sibling_failure_cancels_cpp_coroutine():
    log = []

    async def fail():
        await asyncio.sleep(0.01)
        raise KeyError("sibling")

    with pytest.raises(ExceptionGroup) as info:
        async with asyncio.TaskGroup() as tg:
            tg.create_task(c.guarded_sleep(log, 10))
            tg.create_task(fail())
    assert [type(e) for e in info.value.exceptions] == [KeyError]
    assert log == ["start", "released"]


async def test_cancelled_error_is_not_caught_as_an_exception():
    # catch_from turns `except Exception` errors into results only.
    task = asyncio.create_task(c.catch_from(asyncio.sleep(10)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_cleanup_that_awaits_runs_under_cancellation():
    log = []
    task = asyncio.create_task(c.cleanup_awaits(log, 10))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["cleanup-start", "cleanup-done"]


# ---------------------------------------------------------------- exceptions both ways


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: c.raise_value("boom"), (ValueError, "boom")),
        (lambda: c.raise_cpp(), (RuntimeError, "plain C++ failure")),
        (lambda: c.raise_stop_iteration(), (RuntimeError, "coroutine raised StopIteration")),
    ],
)
async def test_cpp_errors_reach_python(make, expected):
    assert await outcome(make) == expected


async def test_stop_iteration_escaping_the_body_is_chained():
    with pytest.raises(RuntimeError) as info:
        await c.raise_stop_iteration()
    assert isinstance(info.value.__cause__, StopIteration)
    assert str(info.value.__cause__) == "leaked"


async def test_python_errors_reach_cpp_as_the_same_object():
    err = LookupError("from python")

    async def fails():
        await asyncio.sleep(0)
        raise err

    status, got = await c.catch_from(fails())
    assert status == "caught" and got is err
    # The traceback still shows where Python raised it.
    assert got.__traceback__ is not None


async def test_uncaught_python_error_passes_through_cpp():
    async def fails():
        raise KeyError("through")

    with pytest.raises(KeyError, match="through") as info:
        await c.await_it(fails())
    names = [frame.f_code.co_name for frame, _ in traceback.walk_tb(info.value.__traceback__)]
    assert "fails" in names


async def test_binding_errors_raise_at_call_time():
    with pytest.raises(TypeError):
        c.add()


# ---------------------------------------------------------------- results


@pytest.mark.parametrize("value", [(1, 2), ValueError("a value"), None, [1], StopIteration("v")])
async def test_return_values_stay_values(value):
    assert await c.return_value(value) is value


def test_send_reports_the_result_in_stop_iteration():
    co = c.return_value((1, 2))
    with pytest.raises(StopIteration) as info:
        co.send(None)
    assert info.value.value == (1, 2)


# ---------------------------------------------------------------- what co_await takes


class AwaitViaIterator:
    def __await__(self):
        yield
        return "custom"


@types.coroutine
def generator_based():
    yield
    return "generator"


def _future_set_soon():
    fut = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(fut.set_result, "future")
    return fut


def _done_future():
    fut = asyncio.get_running_loop().create_future()
    fut.set_result("done future")
    return fut


def _task():
    return asyncio.create_task(py_await(asyncio.sleep(0, "task")))


@pytest.mark.parametrize(
    "make, expected",
    [
        (py_immediate, 1),
        (lambda: asyncio.sleep(0, "slept"), "slept"),
        (lambda: asyncio.sleep(0.01, "slept long"), "slept long"),
        (_future_set_soon, "future"),
        (_done_future, "done future"),
        (_task, "task"),
        (AwaitViaIterator, "custom"),
        (generator_based, "generator"),
        (lambda: c.sleep_add(1, 2), 3),
        (lambda: c.direct(1), 2),
        (lambda: py_await(c.await_it(asyncio.sleep(0, "nested"))), "nested"),
    ],
    ids=[
        "python-coroutine", "sleep-0", "sleep", "future", "done-future", "task", "__await__",
        "types.coroutine", "cpp-coroutine", "cpp-direct", "nested-chain",
    ],
)
async def test_co_await_takes_any_awaitable(make, expected):
    assert await c.await_it(make()) == expected


async def test_direct_await_of_cpp_helpers():
    assert await c.direct(41) == 42
    assert await c.nested(200) == 200
    # A helper's coroutine made by a plain function.
    helper = c.make_helper(3)
    assert helper.__name__ == "helper_add" and helper.__qualname__ == "make_helper.<locals>.helper_add"
    assert await helper == 5


async def test_deep_direct_chains_end_in_recursion_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RecursionError):
            await c.nested(sys.getrecursionlimit() * 10)
        gc.collect()


class AwaitReturnsInt:
    def __await__(self):
        return 5


class AwaitReturnsCoroutine:
    def __await__(self):
        return py_immediate()


@pytest.mark.parametrize(
    "make",
    [lambda: 1, lambda: "text", lambda: AwaitReturnsInt(), lambda: AwaitReturnsCoroutine()],
    ids=["int", "str", "non-iterator", "coroutine"],
)
async def test_non_awaitables_raise_cpythons_type_error(make):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = await outcome(py_await, make())
        got = await outcome(c.await_it, make())
        gc.collect()
    assert expected[0] is TypeError
    assert got == expected


@pytest.mark.parametrize("kind", ["python", "cpp"])
async def test_awaiting_a_coroutine_already_being_awaited(kind):
    co = py_await(asyncio.sleep(0.01)) if kind == "python" else c.sleep_add(1, 2, 0.01)
    task = asyncio.create_task(py_await(co))
    await asyncio.sleep(0)
    assert await outcome(c.await_it, co) == (RuntimeError, "coroutine is being awaited already")
    await task


async def test_awaiting_a_finished_coroutine_again():
    co = c.add(1)
    assert await co == 2
    assert await outcome(c.await_it, co) == (RuntimeError, "cannot reuse already awaited coroutine")
    assert await outcome(py_await, co) == (RuntimeError, "cannot reuse already awaited coroutine")


# ---------------------------------------------------------------- the driver does not recurse


@pytest.mark.parametrize(
    "factory",
    [
        pytest.param(lambda: py_immediate, id="python-coroutine"),
        pytest.param(lambda: c.immediate, id="cpp-coroutine"),
        pytest.param(lambda: _done_future_factory(), id="done-future"),
    ],
)
async def test_immediate_awaits_do_not_grow_the_stack(factory):
    n, first, last = await c.many_awaits(100_000, factory())
    assert n == 100_000
    assert first == last


def _done_future_factory():
    fut = asyncio.get_running_loop().create_future()
    fut.set_result(None)
    return lambda: fut


# ---------------------------------------------------------------- context variables

VAR = contextvars.ContextVar("rt_test_var", default="unset")


async def _read_var():
    await asyncio.sleep(0)
    return VAR.get()


async def test_contextvar_set_in_cpp_is_seen_by_awaited_python():
    task = asyncio.create_task(c.set_var(VAR, "in task", _read_var))
    assert await task == ("in task", "in task")
    assert VAR.get() == "unset"  # the task ran in a copy of the context


async def test_contextvars_are_isolated_per_task():
    results = await asyncio.gather(*(c.set_var(VAR, i, _read_var) for i in range(5)))
    assert results == [(i, i) for i in range(5)]
    assert VAR.get() == "unset"


async def test_direct_await_shares_the_callers_context():
    token = VAR.set("outer")
    try:
        assert await c.set_var(VAR, "inner", _read_var) == ("inner", "inner")
        assert VAR.get() == "inner"  # as for a Python coroutine awaited directly
    finally:
        VAR.reset(token)


# ---------------------------------------------------------------- send, throw, close by hand


async def test_close_unwinds_a_suspended_coroutine():
    log = []
    co = c.guarded_sleep(log, 10)
    co.send(None)  # suspended at the sleep's future
    assert co.cr_suspended and co.cr_await is not None
    co.close()
    assert log == ["start", "released"]
    assert co.cr_suspended is False and co.cr_await is None
    co.close()  # closing again is a no-op
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        co.send(None)


def test_close_before_start_runs_nothing_and_does_not_warn():
    log = []
    co = c.guarded_sleep(log, 10)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        co.close()
        del co
        gc.collect()
    assert log == []


async def test_close_whose_cleanup_awaits_is_refused_like_python():
    async def py_cleanup_awaits():
        try:
            await asyncio.sleep(10)
        finally:
            await asyncio.sleep(0)

    outcomes = []
    for co in (py_cleanup_awaits(), c.cleanup_awaits([], 10)):
        co.send(None)
        with pytest.raises(RuntimeError) as info:
            co.close()
        outcomes.append(str(info.value))
        co.close()
    assert outcomes == ["coroutine ignored GeneratorExit"] * 2


async def test_ignoring_generator_exit_is_refused_like_python():
    async def py_ignore_exit(factory):
        try:
            await factory()
        except BaseException:
            await factory()

    messages = []
    for co in (py_ignore_exit(lambda: asyncio.sleep(0)), c.ignore_exit(lambda: asyncio.sleep(0))):
        co.send(None)
        with pytest.raises(RuntimeError) as info:
            co.close()
        messages.append(str(info.value))
        co.close()
    assert messages == ["coroutine ignored GeneratorExit"] * 2


@pytest.mark.parametrize(
    "args",
    [
        (ValueError("one"),),
        (ValueError,),
        (ValueError, "two"),
        (ValueError, ValueError("three"), None),
    ],
    ids=["instance", "class", "class-value", "three-args"],
)
def test_throw_is_handled_at_the_co_await(args):
    log = []
    fut = asyncio.Future(loop=asyncio.new_event_loop())
    co = c.recover(log, fut)
    assert co.send(None) is fut  # suspended on the future
    # The handler logs, then awaits sleep(0), which yields None.
    assert co.throw(*args) is None
    with pytest.raises(StopIteration) as info:
        co.send(None)
    assert info.value.value == "recovered"
    assert isinstance(log[0], ValueError)
    fut.get_loop().close()


def test_throw_before_start_raises_without_running_the_body():
    log = []
    co = c.guarded_sleep(log, 10)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(KeyError):
            co.throw(KeyError("early"))
        del co
        gc.collect()
    assert log == []


@pytest.mark.parametrize(
    "args",
    [(), (1,), (ValueError("a"), 1), (ValueError, 1, 1), (ValueError, None, None, None)],
    ids=["none", "int", "instance-with-value", "bad-traceback", "four"],
)
def test_bad_throw_arguments_raise_cpythons_type_error(args):
    def attempt(co):
        try:
            co.throw(*args)
        except TypeError as e:
            return str(e)
        finally:
            co.close()

    assert attempt(c.add(1)) == attempt(py_immediate())


def test_send_non_none_to_a_fresh_coroutine():
    for co in (c.add(1), py_immediate()):
        with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
            co.send(1)
        co.close()


async def test_reentrant_send_is_refused():
    holder = []
    co = c.send_self(holder)
    holder.append(co)
    assert await co == "coroutine already executing"


async def test_cr_running_while_the_body_runs():
    holder = []

    async def look():
        return holder[0].cr_running

    co = c.await_it(look())
    holder.append(co)
    assert await co is True
    assert co.cr_running is False


async def test_await_returns_an_iterator_over_the_coroutine():
    co = c.add(2, 3)
    it = co.__await__()
    assert iter(it) is it
    with pytest.raises(StopIteration) as info:
        next(it)
    assert info.value.value == 5


async def test_yield_from_its_await_iterator():
    @types.coroutine
    def legacy():
        return (yield from c.sleep_add(1, 2).__await__())

    assert await legacy() == 3


def test_iterating_with_next_drives_it():
    co = c.add(2, 3)
    with pytest.raises(StopIteration) as info:
        next(co)
    assert info.value.value == 5


# ---------------------------------------------------------------- finalization


def test_never_awaited_warns_with_the_qualname():
    with pytest.warns(RuntimeWarning, match="coroutine 'add' was never awaited"):
        c.add(1)
        gc.collect()


async def test_dropped_suspended_coroutine_is_closed():
    log = []
    co = c.guarded_sleep(log, 10)
    co.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del co
        gc.collect()
    assert log == ["start", "released"]


def test_cycle_through_the_awaited_object_is_collected_and_cleaned_up():
    log = []
    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        co = c.guarded_await(log, lambda: fut)
        assert co.send(None) is fut
        # coroutine -> its awaited iterator -> future -> callback -> coroutine
        fut.add_done_callback(lambda _f, co=co: None)
        ref = weakref.ref(co)
        del co, fut
        gc.collect()
        assert ref() is None
        assert log == ["released"]
    finally:
        loop.close()
