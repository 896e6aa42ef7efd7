"""Timing shared by the benchmarks that compare roads of the same run (imported, not a benchmark)."""

import gc
import time


async def round_seconds(runners, rounds: int, repeats: int, expected) -> dict[str, list[float]]:
    """Mean seconds per run of each road in each of `rounds` rounds of `repeats` runs; the roads
    take turns within a round, so a busy machine slows them alike. Each road runs once first, to
    warm up and to check that it returns `expected`."""
    for run in runners.values():
        assert await run() == expected  # warm up, and check the road works
    times = {name: [] for name in runners}
    for _ in range(rounds):
        for name, run in runners.items():
            gc.collect()
            start = time.perf_counter()
            for _ in range(repeats):
                await run()
            times[name].append((time.perf_counter() - start) / repeats)
    return times


async def best_mean_seconds(runners, rounds: int, repeats: int, expected) -> dict[str, float]:
    """Best mean seconds per run of each road over the rounds of `round_seconds`."""
    times = await round_seconds(runners, rounds, repeats, expected)
    return {name: min(t) for name, t in times.items()}
