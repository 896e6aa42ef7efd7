"""The time bound of one request to an MCP server."""

import asyncio
import contextvars
from collections.abc import Awaitable
from typing import TypeVar

from vesk_tools.mcp.client.config import MCPConfiguration

# The result type of a request.
T = TypeVar("T")


# The time bound of the request being made in this context (and in the tasks it starts).
_BOUND: contextvars.ContextVar[asyncio.Timeout | None] = contextvars.ContextVar("vesk_tools_mcp_bound", default=None)


def timed_out() -> bool:
    """Whether the time bound of the request being made in this context has run out."""
    bound = _BOUND.get()
    return bound is not None and bound.expired()


class MCPTimeoutError(TimeoutError):
    """A request to an MCP server ran out of its time bound; ``server`` is the server's name."""

    def __init__(self, message: str, server: str) -> None:
        super().__init__(message)
        self.server = server


async def within_timeout(request: Awaitable[T], config: MCPConfiguration, server: str, waiting_for: str) -> T:
    """Await ``request`` for at most the server's ``timeout`` seconds (for ever when it is None).

    A server can stall where no transport timeout fires (a tool that never answers on an open
    stream), so every request carries this bound of its own. On expiry the request is cancelled
    and an ``MCPTimeoutError`` names the server, what was awaited (``waiting_for``, such as
    "answer the call of tool 'x'") and the time; a ``TimeoutError`` of the request itself
    passes unchanged.
    """
    if config.timeout is None:
        return await request
    bound = asyncio.timeout(config.timeout)
    token = _BOUND.set(bound)
    try:
        async with bound:
            return await request
    except TimeoutError as error:
        if not bound.expired():
            raise
        raise MCPTimeoutError(
            f"Timed out after {config.timeout:g} s waiting for MCP server '{server}' to {waiting_for}", server
        ) from error
    finally:
        _BOUND.reset(token)
