"""Stopping a consumer task the two ways a caller does: `task.cancel()`, or the
`asyncio.timeout` block around its reading running out."""

import asyncio

import pytest


async def stop_and_expect(task: asyncio.Task, how: str, bound: list[asyncio.Timeout]) -> None:
    """Stops `task` ("cancel" or "timeout": `bound` holds the task's timeout once it entered it)
    and checks that the task ended with what its caller hears then."""
    if how == "cancel":
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    else:
        bound[0].reschedule(asyncio.get_running_loop().time())
        with pytest.raises(TimeoutError):
            await task
