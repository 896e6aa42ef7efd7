"""Toolkit costs: C++ method, coroutine and async-generator step vs Python.

Run with the test extension on sys.path (make bench). Prints ns per operation
for both and their ratio, measured in one process run.
"""
import asyncio
import statistics
import time
import timeit

from rt_test.bench import Obj


class PyObj:
    def method(self):
        return None

    def method_args(self, a, b=10, *args, scale=1, **kwargs):
        return a

    async def acall(self):
        return None

    async def await_inner(self, awaitable):
        return await awaitable

    async def agen(self, n):
        for i in range(n):
            yield i


ROUNDS = 9


def per_call(stmt, number, namespace=None):
    if isinstance(stmt, str):
        return min(timeit.repeat(stmt, number=number, repeat=3, globals=namespace)) / number * 1e9
    return min(timeit.repeat(stmt, number=number, repeat=3)) / number * 1e9


def row(label, cpp_stmt, py_stmt, number, namespace=None):
    """Times both in paired rounds (so load on the machine hits both alike) and
    prints the medians and the median of the per-round ratios."""
    cpp, py, ratios = [], [], []
    for _ in range(ROUNDS):
        c = per_call(cpp_stmt, number, namespace)
        p = per_call(py_stmt, number, namespace)
        cpp.append(c)
        py.append(p)
        ratios.append(c / p)
    print(f"{label:<44} C++ {statistics.median(cpp):8.1f} ns   Python {statistics.median(py):8.1f} ns"
          f"   ratio {statistics.median(ratios):5.2f}")


def bench_calls():
    c, p = Obj(), PyObj()
    n = 200_000
    # obj.method() as written at a call site: the interpreter looks the
    # method up and calls it without making a bound method for either.
    row("obj.method(), no arguments", "c.method()", "p.method()", n, {"c": c, "p": p})
    row("bound method call, no arguments", c.method, p.method, n)
    row("method call (a, b=10, *args, scale=1, **kw)", lambda: c.method_args(1), lambda: p.method_args(1), n)


def drive(coro):
    try:
        coro.send(None)
    except StopIteration:
        pass


def bench_await():
    c, p = Obj(), PyObj()
    n = 100_000
    row("coroutine completing at once (send)", lambda: drive(c.acall()), lambda: drive(p.acall()), n)

    async def inner():
        return 1

    row("await of a ready Python coroutine", lambda: drive(c.await_inner(inner())),
        lambda: drive(p.await_inner(inner())), n)


def bench_agen():
    n = 200_000

    async def consume(gen):
        start = time.perf_counter()
        async for _ in gen:
            pass
        return (time.perf_counter() - start) / n * 1e9

    cpp, py = [], []
    for _ in range(5):
        cpp.append(asyncio.run(consume(Obj().agen(n))))
        py.append(asyncio.run(consume(PyObj().agen(n))))
    ratio = statistics.median(c / p for c, p in zip(cpp, py))
    print(f"{'async-generator step (async for)':<44} C++ {statistics.median(cpp):8.1f} ns"
          f"   Python {statistics.median(py):8.1f} ns   ratio {ratio:5.2f}")


if __name__ == "__main__":
    bench_calls()
    bench_await()
    bench_agen()
