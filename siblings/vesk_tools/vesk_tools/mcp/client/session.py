"""Opening a client session to the MCP server of one configuration."""

from collections.abc import AsyncIterator, Mapping
from contextlib import asynccontextmanager
from typing import Any

import httpx
from mcp import ClientSession, StdioServerParameters
from mcp.client.sse import sse_client
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import MCP_SESSION_ID, streamable_http_client
from mcp.shared._httpx_utils import create_mcp_http_client

from vesk_tools.mcp.client.config import MCPConfiguration


@asynccontextmanager
async def create_session(config: MCPConfiguration | Mapping[str, Any]) -> AsyncIterator[ClientSession]:
    """Connect to the server of ``config`` and yield a session that is not initialised yet.

    Leaving the scope closes the session and its transport (and stops a stdio server).
    An error raised inside the scope passes through unchanged, and so does a single
    failure of the transport (such as a refused connection).
    """
    config = MCPConfiguration.from_settings(config)
    try:
        async with _transport(config) as streams:
            async with ClientSession(streams[0], streams[1]) as session:
                yield session
        return
    except BaseExceptionGroup as group:
        # The transports and the session run their readers in task groups, which
        # wrap whatever crosses them (the caller's own error included) in nested
        # exception groups; a lone error is handed on as itself.
        sole = _sole_exception(group)
        if sole is None:
            raise
    raise sole


def _transport(config: MCPConfiguration) -> Any:
    if config.transport == "stdio":
        return stdio_client(StdioServerParameters(command=config.command, args=config.args))
    if config.transport == "sse":
        return sse_client(config.url)
    return _streamable_http(config.url)


@asynccontextmanager
async def _streamable_http(url: str) -> AsyncIterator[Any]:
    """The streamable HTTP transport, which ends its server session once it has disconnected.

    The SDK ends the session while the session's event stream is still open, and the server
    then logs a traceback for that stream; ending it after the stream has closed does not.
    """
    session_id = None
    try:
        async with streamable_http_client(url, terminate_on_close=False) as (read, write, get_session_id):
            try:
                yield read, write
            finally:
                session_id = get_session_id()
    finally:
        if session_id:
            await _end_server_session(url, session_id)


async def _end_server_session(url: str, session_id: str) -> None:
    # As the SDK does: a server that cannot be told keeps the session; that is not the caller's failure.
    try:
        async with create_mcp_http_client() as client:
            await client.delete(url, headers={MCP_SESSION_ID: session_id})
    except httpx.HTTPError:
        pass


def _sole_exception(group: BaseExceptionGroup) -> BaseException | None:
    """The one error inside possibly nested groups, or None when there are several."""
    leaves: list[BaseException] = []
    pending = [group]
    while pending:
        for error in pending.pop().exceptions:
            if isinstance(error, BaseExceptionGroup):
                pending.append(error)
            else:
                leaves.append(error)
    return leaves[0] if len(leaves) == 1 else None
