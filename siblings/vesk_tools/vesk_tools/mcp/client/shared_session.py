"""One long-lived MCP session per server and event loop, shared by every request made there.

Opening a session costs a server start over stdio and a session that the server logs when it
closes over HTTP, so requests reuse one. The session's scope (the transport and
``ClientSession`` task groups) must be entered and left by one task, so each session has an
owner task that opens it, holds it open and closes it; requests only send on it, which the
MCP SDK allows from any task of the loop, concurrently.

A session is dropped when its owner ends (its server went away: the owner also ends when the
server's side of the connection ends, such as a stdio server's output) and is reopened by the
next request. A request is sent once more, on a new session, when it provably never reached the
server: the transport never took it (the session had ended, also under a cancellation notice
before the request was handed over, see ``Session``), failed writing it or could not connect,
or the server answered that it does not know the session (an HTTP server restarted since). A
listing on a session it found open, which changes nothing, is also sent again when the
connection broke after it was sent; any other request then fails with ``SessionLost``, since
the server may have acted on it. When a loop is closed, or the process exits, its sessions are closed first;
when ``asyncio.run`` ends, which cancels the owners, each still closes its session to the end
(bounded), so that a stdio server exits by itself.
"""

import asyncio
import atexit
import contextvars
import logging
import weakref
from collections.abc import Awaitable, Callable
from typing import Any

import anyio
from mcp import ClientSession
from mcp.shared.exceptions import McpError
from mcp.types import CONNECTION_CLOSED

from vesk_tools.mcp.client.bound import T
from vesk_tools.mcp.client.config import MCPConfiguration
from vesk_tools.mcp.client.session import (NOT_DELIVERED, SESSION_TERMINATED, SentRequest, Session, create_session,
                                           tracking_requests, write_failed)

# Seconds a session whose server has gone may take to end, before a request that it took last
# is judged as one that may have reached the server.
_SETTLING = 10.0

logger = logging.getLogger(__name__)

_sessions: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, dict[tuple[Any, ...], SharedSession]]"
_sessions = weakref.WeakKeyDictionary()


async def request_on_shared_session(config: MCPConfiguration, request: Callable[[ClientSession], Awaitable[T]],
                                    *, idempotent: bool = False) -> T:
    """``request(session)`` on the running loop's initialised session to the server of ``config``.

    ``idempotent`` says that sending the request twice does no harm (a listing), so that it is
    sent again when the connection broke after it was sent.
    """
    loop = asyncio.get_running_loop()
    per_loop = _sessions.get(loop)
    if per_loop is None:
        per_loop = _sessions[loop] = {}
        _close_before_the_loop(loop)
    shared = per_loop.get(config.endpoint())
    if shared is None:
        shared = per_loop[config.endpoint()] = SharedSession(config)
    return await shared.request(request, idempotent)


class _Abandoned(Exception):
    """The opening of a session was given up before it ended."""


class SessionLost(ConnectionError):
    """The session's connection ended while a request waited for its answer: the request
    may have reached the server, and its outcome is unknown."""


class _Owner:
    """The task that opens one session, holds it open until told to stop, then closes it."""

    def __init__(self, config: MCPConfiguration) -> None:
        loop = asyncio.get_running_loop()
        self._config = config
        self._opened: asyncio.Future[Session] = loop.create_future()
        self._stop = asyncio.Event()
        self.failure: Exception | None = None
        # A context of its own: the session outlives the request that opened it and must
        # not keep that request's context variables alive.
        self.task = loop.create_task(self._hold(), context=contextvars.Context())

    @property
    def serving(self) -> bool:
        """Opened and still open."""
        return self._opened.done() and not self._opened.exception() and not self.task.done()

    async def session(self) -> Session:
        # Shielded: a request that stops waiting must not cancel the opening for the others.
        return await asyncio.shield(self._opened)

    async def answer(self, request: Awaitable[T]) -> T:
        """The answer of ``request``, or ``SessionLost`` once the session has ended.

        When a transport fails (an HTTP server answering a request with an error status),
        the SDK closes the session without telling the requests that wait; they would wait
        for ever, so each waits for its answer or the end of the session, whichever comes first.
        """
        answering = asyncio.ensure_future(request)
        try:
            await asyncio.wait((answering, self.task), return_when=asyncio.FIRST_COMPLETED)
        except BaseException:
            _give_up(answering)
            raise
        if answering.done():
            return answering.result()
        _give_up(answering)
        raise SessionLost(f"the session ended: {self.failure!r}") from self.failure

    def abandon(self) -> None:
        """Stop opening: the owner ends and whoever waits for the session opens a new one."""
        if not self._opened.done():
            self._opened.set_exception(_Abandoned())
            self._opened.exception()
        self.task.cancel()

    def stop(self) -> None:
        self._stop.set()

    async def _hold(self) -> None:
        try:
            async with create_session(self._config, lasting=True) as session:
                await session.initialize()
                if self._opened.done():  # abandoned while initialising
                    return
                self._opened.set_result(session)
                # Held until told to stop or until the server's side has ended (a stdio server
                # that exited): then the next request finds the session gone before it sends.
                ended = asyncio.ensure_future(session.ended.wait())
                ended.add_done_callback(lambda _: self._stop.set())
                try:
                    await self._stop.wait()
                finally:
                    ended.cancel()
            if session.ended.is_set():
                where = self._config.command if self._config.transport == "stdio" else self._config.url
                logger.info("The MCP server at %s ended its session; the next request opens a new one", where)
        except (Exception, asyncio.CancelledError) as error:
            # The end of the owner is reported to whoever waits for the session; an owner
            # cancelled while holding it (its loop shutting down, which cancels every task
            # at once) has closed its session, its transport's shutdown shielded from that
            # cancellation, and ends quietly.
            if isinstance(error, Exception):
                self.failure = error
            if not self._opened.done():
                self._opened.set_exception(error if isinstance(error, Exception) else _Abandoned())


class SharedSession:
    """The session of one server on one loop, reopened when it is gone."""

    def __init__(self, config: MCPConfiguration) -> None:
        self._config = config
        self._owner: _Owner | None = None

    async def request(self, request: Callable[[ClientSession], Awaitable[T]], idempotent: bool) -> T:
        owner, session, reused = await self._open()
        with tracking_requests() as sent:
            try:
                return await owner.answer(request(session))
            except Exception as error:
                lost = _connection_lost(error)
                if not (lost and ((reused and idempotent) or await _never_reached(error, owner, session, sent))):
                    if lost:
                        raise _as_lost(error)
                    raise
                self._drop(owner)
        owner, session, _ = await self._open()
        try:
            return await owner.answer(request(session))
        except Exception as error:
            if _connection_lost(error):
                raise _as_lost(error)
            raise

    async def close(self) -> None:
        owner, self._owner = self._owner, None
        if owner is not None:
            owner.stop()
            await asyncio.gather(owner.task, return_exceptions=True)

    async def _open(self) -> tuple[_Owner, Session, bool]:
        """The owner, its open session and whether it was open before this request came."""
        while True:
            owner = self._owner
            if owner is None or owner.task.done():
                owner = self._owner = _Owner(self._config)
            reused = owner.serving
            try:
                return owner, await owner.session(), reused
            except _Abandoned:
                continue
            except asyncio.CancelledError:
                # This request gave up (its time bound, or its caller): an opening that hangs
                # is not left for the next request to wait on.
                if not owner.serving:
                    self._drop(owner)
                raise
            except Exception:
                self._drop(owner)
                raise

    def _drop(self, owner: _Owner) -> None:
        if self._owner is owner:
            self._owner = None
        if owner.serving:
            owner.stop()
        else:
            owner.abandon()


def _give_up(answering: "asyncio.Future[Any]") -> None:
    # Whatever the cancelled request still raises has no one left to hear it.
    answering.cancel()
    answering.add_done_callback(lambda done: done.cancelled() or done.exception())


def _connection_lost(error: Exception) -> bool:
    """A failure that says the session's connection is gone, not an answer of its server."""
    if isinstance(error, (SessionLost, anyio.ClosedResourceError, anyio.BrokenResourceError)):
        return True
    return isinstance(error, McpError) and (
        error.error.code == CONNECTION_CLOSED or error.error.message == SESSION_TERMINATED)


async def _never_reached(error: Exception, owner: _Owner, session: Session, sent: SentRequest) -> bool:
    """Whether the failed request provably never reached the server, so that it may be sent again."""
    if isinstance(error, (anyio.ClosedResourceError, anyio.BrokenResourceError)):
        # Raised by the session's own send: its transport was gone before it took the request
        # (or the session was found ended after a cancellation notice, its ping failed or
        # unanswered in time: NotSent).
        return True
    if sent.message is None:
        # The session ended before the request was handed to the transport.
        return isinstance(error, SessionLost)
    if sent.message.message.root.id in session.refused:
        return True
    if isinstance(error, McpError) and (error.error.message == SESSION_TERMINATED
                                        or error.error.message.startswith(NOT_DELIVERED)):
        return True
    if session.last_handed is not sent.message or not (session.ended.is_set() or owner.task.done()):
        return False
    # The server has gone, and the transport took the request last: a transport that writes
    # one message at a time and failed writing failed on it (or before it). The session is
    # ending, and its end tells whether it failed writing.
    await asyncio.wait([owner.task], timeout=_SETTLING)
    return owner.task.done() and write_failed(owner.failure)


def _as_lost(error: Exception) -> SessionLost:
    if isinstance(error, SessionLost):
        return error
    lost = SessionLost(f"the connection ended: {type(error).__name__}: {error}")
    lost.__cause__ = error
    return lost


async def _close_all(sessions: list[SharedSession]) -> None:
    await asyncio.gather(*(shared.close() for shared in sessions), return_exceptions=True)


def _close_sessions_of(loop: asyncio.AbstractEventLoop) -> None:
    """Close the loop's sessions on the loop itself, when it can still run them."""
    per_loop = _sessions.pop(loop, None)
    if per_loop and not loop.is_closed() and not loop.is_running():
        loop.run_until_complete(_close_all(list(per_loop.values())))


def _close_before_the_loop(loop: asyncio.AbstractEventLoop) -> None:
    """Make closing ``loop`` close its sessions first.

    ``asyncio.run`` and ``asyncio.Runner`` cancel the owners before they close the loop, and a
    cancelled owner closes its session; a loop closed directly would otherwise drop running
    owners (and a stdio server's process) on the floor.
    """
    close = loop.close

    def close_sessions_then_loop() -> None:
        _close_sessions_of(loop)
        close()

    try:
        loop.close = close_sessions_then_loop  # type: ignore[method-assign]
    except AttributeError:  # a loop type whose methods cannot be replaced
        pass


@atexit.register
def _close_at_exit() -> None:
    for loop in list(_sessions.keys()):
        _close_sessions_of(loop)
