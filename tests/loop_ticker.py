"""Whether blocking calls leave the running event loop free: a task ticks on the loop every 10 ms, and a
blocking call, in whatever thread it runs, first waits until the loop has ticked twice.

    ticker = LoopTicker()
    client.search = ticker.gated(client.search)   # or a service stalls each answer on ticker.wait_for_ticks
    async with ticker:
        await agent.arun("q")                       # while the service the client talks to fails or stalls
    assert ticker.waits and ticker.held == 0

A call made on the loop's own thread, or one the loop waits for without awaiting, sees no tick: it counts
in `held`. No clock is read: a free loop ticks however slow the machine is, and a held one never does
(the wait gives up after `guard` seconds, only so that a faulty run ends).
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import threading
from collections.abc import Callable
from typing import Any

from bounds import scaled


class LoopTicker:
    def __init__(self, interval: float = 0.01) -> None:
        self.interval = interval
        self.ticks = 0
        self.waits = 0  # calls of wait_for_ticks
        self.held = 0  # of those, the ones the loop did not tick through
        self._ticked = threading.Condition()
        self._loop_thread: int | None = None
        self._task: asyncio.Task | None = None

    async def _run(self) -> None:
        while True:
            await asyncio.sleep(self.interval)
            with self._ticked:
                self.ticks += 1
                self._ticked.notify_all()

    def wait_for_ticks(self, ticks: int = 2, guard: float | None = None) -> bool:
        """Block until the loop has ticked `ticks` more times; False (and counted in `held`) when it does not:
        called on the loop's thread, outside the ticker's block, or not ticked within `guard` seconds (30 s
        on the plain build, scaled to this run's build)."""
        with self._ticked:
            self.waits += 1
            target = self.ticks + ticks
            elsewhere = self._loop_thread is not None and threading.get_ident() != self._loop_thread
            bound = scaled(30) if guard is None else guard
            if elsewhere and self._ticked.wait_for(lambda: self.ticks >= target, bound):
                return True
            self.held += 1
            return False

    def gated(self, call: Callable[..., Any]) -> Callable[..., Any]:
        """`call`, made to wait first until the loop has ticked (see wait_for_ticks)."""

        @functools.wraps(call)
        def gated_call(*args: Any, **kwargs: Any) -> Any:
            self.wait_for_ticks()
            return call(*args, **kwargs)

        return gated_call

    async def __aenter__(self) -> LoopTicker:
        self._loop_thread = threading.get_ident()
        self._task = asyncio.create_task(self._run())
        return self

    async def __aexit__(self, *exc: object) -> None:
        self._task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await self._task
        with self._ticked:
            self._loop_thread = None
