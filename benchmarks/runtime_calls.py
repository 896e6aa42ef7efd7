"""Toolkit costs: C++ method, coroutine and async-generator step vs Python.

Run with the test extension on sys.path (make bench). Prints ns per operation
for both and their ratio, measured in one process run.
"""
import asyncio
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


def per_call(stmt, number):
    return min(timeit.repeat(stmt, number=number, repeat=5)) / number * 1e9


def row(label, cpp_ns, py_ns):
    print(f"{label:<44} C++ {cpp_ns:8.1f} ns   Python {py_ns:8.1f} ns   ratio {cpp_ns / py_ns:5.2f}")


def bench_calls():
    c, p = Obj(), PyObj()
    n = 200_000
    row("method call, no arguments", per_call(c.method, n), per_call(p.method, n))
    row("method call (a, b=10, *args, scale=1, **kw)", per_call(lambda: c.method_args(1), n),
        per_call(lambda: p.method_args(1), n))


def drive(coro):
    try:
        coro.send(None)
    except StopIteration:
        pass


def bench_await():
    c, p = Obj(), PyObj()
    n = 100_000
    row("coroutine completing at once (send)", per_call(lambda: drive(c.acall()), n),
        per_call(lambda: drive(p.acall()), n))

    async def inner():
        return 1

    row("await of a ready Python coroutine", per_call(lambda: drive(c.await_inner(inner())), n),
        per_call(lambda: drive(p.await_inner(inner())), n))


def bench_agen():
    n = 200_000

    async def consume(gen):
        start = time.perf_counter()
        async for _ in gen:
            pass
        return (time.perf_counter() - start) / n * 1e9

    cpp = min(asyncio.run(consume(Obj().agen(n))) for _ in range(3))
    py = min(asyncio.run(consume(PyObj().agen(n))) for _ in range(3))
    row("async-generator step (async for)", cpp, py)


if __name__ == "__main__":
    bench_calls()
    bench_await()
    bench_agen()
