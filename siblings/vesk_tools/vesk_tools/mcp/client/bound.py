"""The time bound of one request to an MCP server."""

import asyncio
import contextvars
from collections.abc import Awaitable, Iterator
from contextlib import contextmanager
from typing import TypeVar

from vesk_tools.mcp.client.config import MCPConfiguration

# The result type of a request.
T = TypeVar("T")


class _Bound:
    """The time bound of one request, and what the request waits for, unsent, while it does."""

    def __init__(self, timeout: asyncio.Timeout) -> None:
        self.timeout = timeout
        self.unsent_while: str | None = None


# The time bound of the request being made in this context (and in the tasks it starts).
_BOUND: contextvars.ContextVar[_Bound | None] = contextvars.ContextVar("vesk_tools_mcp_bound", default=None)


def timed_out() -> bool:
    """Whether the time bound of the request being made in this context has run out."""
    bound = _BOUND.get()
    return bound is not None and bound.timeout.expired()


@contextmanager
def held_back(waiting_for: str) -> Iterator[None]:
    """Note that the request being made in this context waits, unsent, for its server to
    ``waiting_for`` while the block runs: a bound that runs out meanwhile says so.

    A block left by an error (the bound's cancellation) keeps the note, which the bound reads as
    it ends; a block that ends lets the request go on, to be sent.
    """
    bound = _BOUND.get()
    if bound is not None:
        bound.unsent_while = waiting_for
    yield
    if bound is not None:
        bound.unsent_while = None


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
    "answer the call of tool 'x'") and the time; one that ran out while the request waited,
    unsent, for something else (see ``held_back``) says so. A ``TimeoutError`` of the request
    itself passes unchanged.
    """
    if config.timeout is None:
        return await request
    bound = _Bound(asyncio.timeout(config.timeout))
    token = _BOUND.set(bound)
    try:
        async with bound.timeout:
            return await request
    except TimeoutError as error:
        if not bound.timeout.expired():
            raise
        if bound.unsent_while is not None:
            raise MCPTimeoutError(
                f"Timed out after {config.timeout:g} s waiting for MCP server '{server}' to {bound.unsent_while}, "
                f"before it was asked to {waiting_for}: the request was not sent", server) from error
        raise MCPTimeoutError(
            f"Timed out after {config.timeout:g} s waiting for MCP server '{server}' to {waiting_for}", server
        ) from error
    finally:
        _BOUND.reset(token)
