"""A daemon thread inside a toolkit function when the program exits.

CPython 3.11 ends a daemon thread that waits for the GIL during finalization
with pthread_exit: its forced unwinding runs the cleanups of the C++ frames on
that thread's stack, without the GIL, while the main thread finalizes. The
toolkit's frames (the function call, the coroutine and async-generator drivers)
must let go of their references without a release then, and let the unwind go
on (a handler that ends it aborts the process).

Each run is its own process: the daemon thread waits on a lock (without the GIL)
inside one of rt_test.exits' functions; the main thread returns, and an object
that __main__'s teardown destroys (after the interpreter started finalizing)
opens the lock and waits, without the GIL, until the daemon thread has ended
(it asks for the GIL and is ended meanwhile; a thread_local of rt_test.exits
signals its end on a pipe). The reference counts of what the toolkit's
frames hold must not change: a release without the GIL would lower them (and,
under the sanitized build, fail pybind11's GIL check: an abort).
"""

import os
import subprocess
import sys
import textwrap

import pytest

from bounds import scaled

SCRIPT = textwrap.dedent(
    """
    import _thread, asyncio, os, sys, threading, types
    import rt_test.exits as ex

    mode = sys.argv[1]
    gate = _thread.allocate_lock()
    gate.acquire()
    inside = threading.Event()
    ended, ended_w = os.pipe()

    def run():
        ex.signal_at_thread_end(ended_w)
        runs[mode]()

    def block(*args):
        # Waits without the GIL until the gate opens, then asks for it.
        inside.set()
        gate.acquire()

    async def blocking_awaitable():
        block()

    async def consume():
        async for _ in ex.agen(block):
            pass

    fn = {"sync": ex.call, "coroutine": ex.acall, "awaited": ex.aawait, "generator": ex.agen}[mode]
    runs = {
        "sync": lambda: ex.call(block, 1, 2),
        "coroutine": lambda: asyncio.run(ex.acall(block)),
        "awaited": lambda: asyncio.run(ex.aawait(blocking_awaitable)),
        "generator": lambda: asyncio.run(consume()),
    }

    class Pause:
        # Destroyed with its module, once the interpreter finalizes:
        # opens the gate and waits for the daemon thread's end without the
        # GIL, so the thread asks for it and is ended meanwhile.
        def __del__(self, os=os, sys=sys, fn=fn, block=block, gate=gate, ended=ended):
            before = (sys.getrefcount(fn), sys.getrefcount(block))
            gate.release()
            os.read(ended, 1)
            after = (sys.getrefcount(fn), sys.getrefcount(block))
            os.write(1, f"{before} -> {after}\\n".encode())

    threading.Thread(target=run, daemon=True).start()
    assert inside.wait(60)
    # In a module of its own: the daemon thread's frames keep __main__'s
    # globals alive, so they would never let it go.
    holder = types.ModuleType("pause_holder")
    holder.pause = Pause()
    sys.modules["pause_holder"] = holder
    del holder
    print("exiting", flush=True)
    """
)


@pytest.mark.parametrize("mode", ["sync", "coroutine", "awaited", "generator"])
def test_a_daemon_thread_inside_a_toolkit_function_at_exit(mode):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run([sys.executable, "-c", SCRIPT, mode], capture_output=True, text=True, env=env,
                          timeout=scaled(120))
    assert done.returncode == 0, done.stderr
    assert "pybind11::handle" not in done.stderr
    # What the toolkit's frames held is still held: left, not released.
    exiting, counts = done.stdout.splitlines()
    assert exiting == "exiting"
    before, after = counts.split(" -> ")
    assert before == after
