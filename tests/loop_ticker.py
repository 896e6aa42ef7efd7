"""How long anything held the running event loop: a task that ticks every 10 ms and records the longest gap
between two of its ticks.

    async with LoopTicker() as ticker:
        await agent.arun("q")            # while a service it uses fails or stalls
    assert ticker.longest < 0.5

`on_tick`, when given, runs at every tick, on the loop: a test can release a stalled request only once the
loop has ticked often enough while the request waited, so a held loop shows as a request that waited its
whole stall.
"""

from __future__ import annotations

import asyncio
import contextlib
import time
from collections.abc import Callable


class LoopTicker:
    def __init__(self, interval: float = 0.01, on_tick: Callable[[], None] | None = None) -> None:
        self.interval = interval
        self.on_tick = on_tick
        self.ticks = 0
        self.longest = 0.0
        self._last = 0.0
        self._task: asyncio.Task | None = None

    def _mark(self) -> None:
        now = time.monotonic()
        self.longest = max(self.longest, now - self._last)
        self._last = now

    async def _run(self) -> None:
        while True:
            await asyncio.sleep(self.interval)
            self._mark()
            self.ticks += 1
            if self.on_tick is not None:
                self.on_tick()

    async def __aenter__(self) -> LoopTicker:
        self._last = time.monotonic()
        self._task = asyncio.create_task(self._run())
        return self

    async def __aexit__(self, *exc: object) -> None:
        # The wait since the last tick counts too: the loop may have been held up to the end.
        self._mark()
        self._task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await self._task
