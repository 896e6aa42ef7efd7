"""Small toolkit helpers: async-for steps, with statements and worker-thread calls from C++; text rules
and numbers free of the C locale."""
import asyncio
import concurrent.futures
import contextlib
import contextvars
import os
import pathlib
import threading

import pytest

from c_locales import NAMES, c_locale, run_child  # noqa: F401  (c_locale is a fixture)
import rt_test
from rt_test import helpers


async def test_anext_steps_until_exhausted_and_propagates_errors():
    async def gen(fail):
        yield 1
        yield 2
        if fail:
            raise KeyError("boom")

    assert await helpers.collect(gen(False)) == [1, 2]
    with pytest.raises(KeyError):
        await helpers.collect(gen(True))


async def test_a_watched_await_raises_a_cancellation_its_callee_absorbed():
    """An awaited task that ends normally when cancelled spends the caller's cancellation (asyncio
    hands it on to that task); the watched await raises it all the same. A cancellation the callee
    handles itself and balances (asyncio.timeout) is no cancellation of the caller, and outside a
    task nothing is watched."""
    reached = asyncio.Event()

    async def absorbing():
        try:
            reached.set()
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            return "absorbed"

    caller = asyncio.ensure_future(helpers.watched(asyncio.ensure_future(absorbing())))
    await reached.wait()
    assert caller.cancel()
    with pytest.raises(asyncio.CancelledError):
        await caller

    async def timing_out():
        try:
            async with asyncio.timeout(0):
                await asyncio.sleep(60)
        except TimeoutError:
            return "timed out"

    assert await helpers.watched(timing_out()) == "timed out"

    class Ready:
        def __await__(self):
            return iter(())

    by_hand = helpers.watched(Ready())
    with pytest.raises(StopIteration):
        by_hand.send(None)


VAR = contextvars.ContextVar("VAR")


async def test_to_thread_leaves_the_loop_free_and_keeps_the_callers_context():
    VAR.set("caller")
    loop_thread = threading.get_ident()
    released = threading.Event()

    def blocking(x, key):
        # Set by a loop callback: a call that held the loop would wait in vain.
        if not released.wait(30):
            raise TimeoutError("the loop was held")
        return x, key, VAR.get(), threading.get_ident() != loop_thread

    asyncio.get_running_loop().call_soon(released.set)
    assert await helpers.in_thread(blocking, 1, "k") == (1, "k", "caller", True)

    def failing(x, key):
        raise KeyError(x)

    with pytest.raises(KeyError, match="a"):
        await helpers.in_thread(failing, "a", "b")


def test_caller_context_run_takes_the_callers_context_to_a_worker():
    VAR.set("caller")
    run = helpers.caller_context()
    with concurrent.futures.ThreadPoolExecutor() as pool:
        assert pool.submit(VAR.get, "unset").result() == "unset"
        assert pool.submit(run, VAR.get).result() == "caller"
        pool.submit(run, VAR.set, "worker").result()  # a copy: nothing set there comes back
    assert VAR.get() == "caller"


@pytest.mark.parametrize("in_worker", [True, False])
async def test_call_blocking_takes_a_worker_only_when_asked(in_worker):
    loop_thread = threading.get_ident()
    assert await helpers.maybe_in_thread(lambda x: (x, threading.get_ident() != loop_thread), 7, in_worker) == (
        7, in_worker)


@pytest.mark.parametrize("swallow", [False, True])
def test_with_calls_exit_with_the_error(swallow):
    seen = []

    @contextlib.contextmanager
    def manager():
        try:
            yield "value"
        except ValueError as exc:
            seen.append(str(exc))
            if not swallow:
                raise

    assert helpers.use(manager()) == "value"
    if swallow:
        assert helpers.use(manager(), True) == "value"
    else:
        with pytest.raises(ValueError, match="inside with"):
            helpers.use(manager(), True)
    assert seen == ["inside with"]


def test_call_passes_positional_and_keyword_arguments():
    assert helpers.call_with(lambda *a, **k: (a, k)) == ((1, "two"), {"name": "n", "flag": True})
    with pytest.raises(TypeError, match="unexpected keyword argument 'name'"):
        helpers.call_with(lambda a, b: None)


def test_call_method_looks_up_through_the_type():
    class Text(str):
        def upper(self):
            return "overridden"

    assert helpers.call_upper("ab", "xcdx", "x") == "ABcd"
    assert helpers.call_upper(Text("ab"), "cd", "") == "overriddencd"
    with pytest.raises(AttributeError):
        helpers.call_upper(1, "", "")


def test_attribute_probes_let_other_errors_through():
    class Probe:
        present = 1

        @property
        def broken(self):
            raise KeyError("inside property")

    assert helpers.probe(Probe(), "present") == (True, 1)
    assert helpers.probe(Probe(), "absent") == (False, None)
    with pytest.raises(KeyError):
        helpers.probe(Probe(), "broken")


def test_cat_joins_str_of_each_piece():
    class Shown:
        def __str__(self):
            return "shown é"

    assert helpers.join(Shown(), {"k": 1}) == "<shown é|{'k': 1}>"

    class Broken:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError):
        helpers.join(Broken(), "")


@pytest.mark.parametrize(
    ("value", "shown"),
    [("plain é ✓", "plain é ✓"), ("lone \ud800 and \udfff", "lone \\ud800 and \\udfff"),
     ("\U0001f600", "\U0001f600")],
    ids=["UTF-8 text", "lone surrogates", "a pair outside the BMP"],
)
def test_text_is_utf8_with_lone_surrogates_written_as_backslashreplace_writes_them(value, shown):
    assert helpers.as_text(value) == shown == value.encode("utf-8", "backslashreplace").decode("utf-8")


def test_outside_text_in_a_message_keeps_its_lone_surrogates():
    assert helpers.join("\ud800", "b") == "<\ud800|b>"
    with pytest.raises(ValueError) as raised:
        helpers.raise_from_text("k\ud800")
    assert raised.value.args == ("bad k\ud800",)
    assert isinstance(raised.value.__cause__, KeyError) and raised.value.__cause__.args == ("k\ud800",)


def _python_unpack(value, n):
    try:
        if n == 2:
            a, b = value
            return [a, b]
        (a,) = value
        return [a]
    except (TypeError, ValueError) as exc:
        return type(exc), str(exc)


@pytest.mark.parametrize(
    "value, n",
    [((1, 2), 2), ([1, 2], 2), ("ab", 2), ((1,), 2), ([1, 2, 3], 2), (iter(range(5)), 2), (5, 2), (None, 1), ({"k": 1}, 1)],
)
def test_unpack_matches_the_interpreter(value, n):
    python = _python_unpack(value if not hasattr(value, "__next__") else iter(range(5)), n)
    try:
        ours = helpers.unpack(value, n)
    except (TypeError, ValueError) as exc:
        ours = type(exc), str(exc)
    assert ours == python


def test_call_keywords_merge_and_refuse_repeats_as_the_interpreter():
    def target(**kwargs):
        return kwargs

    assert helpers.keywords(target, {"a": 1}, {"b": 2}) == {"a": 1, "b": 2}
    assert helpers.keywords(target, {"a": 1}, None) == {"a": 1}
    for extra in ({"a": 2}, 5, {1: 2}):
        with pytest.raises(TypeError) as expected:
            target(a=1, **extra)
        with pytest.raises(TypeError) as ours:
            helpers.keywords(target, {"a": 1}, extra)
        assert str(ours.value) == str(expected.value)


class _Index:
    def __index__(self):
        return 2**80


@pytest.mark.parametrize(
    "value, expected",
    [(5, 5), (-3, 0), (99, 10), (True, 1), (2**63 - 1, 10), (2**63, 10), (2**64, 10), (10**30, 10),
     (-(2**63), 0), (-(2**63) - 1, 0), (-(10**30), 0), (_Index(), 10)],
)
def test_clamped_holds_integers_of_any_size_to_the_bounds(value, expected):
    assert helpers.clamped(value, 0, 10) == expected


def test_clamped_refuses_what_is_no_integer_as_operator_index():
    import operator

    for value in (1.5, "3", None):
        with pytest.raises(TypeError) as expected:
            operator.index(value)
        with pytest.raises(TypeError) as ours:
            helpers.clamped(value, 0, 10)
        assert str(ours.value) == str(expected.value)


ASCII_RULES_CHILD = """
import json, locale, math
locale.setlocale(locale.LC_ALL, "")
from rt_test import helpers

texts = ["IMAGE/PNG; q=1", "Image/\\u0130\\u00e9", "\\u00a0 text/plaIn \\t\\u00a0", " \\x0b\\x0c\\r\\n"]
samples = [t.encode(e, "ignore") for t in texts for e in ("utf-8", "latin-1", "iso-8859-9")]
numbers = [0.0, -0.0, 0.0005, 2.675, 1234567.8915, 1e22, -1e-7, math.nan, -math.nan, math.inf, -math.inf]
print(json.dumps({
    "lowered": [repr(b) for b in samples if helpers.ascii_lowered(b) != b.lower()],
    "stripped": [repr(b) for b in samples if helpers.ascii_stripped(b) != b.strip()],
    "fixed": [[helpers.fixed_decimals(x, n), format(x, f".{n}f")] for x in numbers for n in (0, 3, 6)],
}))
"""


@pytest.mark.parametrize("name", NAMES)
def test_ascii_rules_and_fixed_decimals_are_pythons_in_every_locale(c_locale, name):
    env = dict(c_locale(name))
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(rt_test.__file__).parents[1]), env.get("PYTHONPATH", "")])
    report = run_child(ASCII_RULES_CHILD, env)
    assert report["lowered"] == report["stripped"] == []
    assert all(ours == python for ours, python in report["fixed"]), report["fixed"]
