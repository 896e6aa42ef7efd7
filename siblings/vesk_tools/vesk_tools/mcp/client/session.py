"""Opening a client session to the MCP server of one configuration."""

import asyncio
import contextvars
import dataclasses
import functools
import json
import logging
from collections.abc import AsyncIterator, Callable, Iterator, Mapping
from contextlib import asynccontextmanager, contextmanager
from typing import Any

import anyio
import anyio.lowlevel
import httpx
from anyio.streams.text import TextReceiveStream
from mcp import ClientSession, StdioServerParameters
from mcp.client.sse import sse_client
from mcp.client.stdio import (PROCESS_TERMINATION_TIMEOUT, _create_platform_compatible_process,
                              _get_executable_command, _terminate_process_tree, get_default_environment)
from mcp.client.streamable_http import MCP_SESSION_ID, RequestContext, StreamableHTTPTransport
from mcp.shared._httpx_utils import create_mcp_http_client
from mcp.shared.exceptions import McpError
from mcp.shared.message import SessionMessage
from mcp.types import (CONNECTION_CLOSED, CancelledNotification, CancelledNotificationParams, ClientNotification,
                       ClientRequest, EmptyResult, ErrorData, JSONRPCError, JSONRPCMessage, JSONRPCRequest,
                       JSONRPCResponse, PingRequest, RequestId)
from typing_extensions import Self

from vesk_tools.mcp.client.bound import held_back, timed_out
from vesk_tools.mcp.client.config import MCPConfiguration

# The start of the error with which a request is answered that never reached its server (its
# connection could not be made), so that it may be sent again.
NOT_DELIVERED = "Request not delivered"

logger = logging.getLogger(__name__)

# Seconds that telling the server to cancel an abandoned request may take.
_CANCEL_NOTICE_TIMEOUT = 5.0

# Seconds at most that the server may take to answer the ping after a cancellation notice (see
# Session._after_notice): a live server answers it at once, and one that has not answered by then
# is taken to have ended the session. Half the session's time bound when that is shorter, so that
# the request that waited for the ping still has time to be sent on a new session.
_PING_TIMEOUT = 5.0

# What the SDK answers a request whose server forgot the session (an HTTP server restarted).
SESSION_TERMINATED = "Session terminated"


class NotSent(anyio.ClosedResourceError):
    """A request was not handed to the server: its session ended before it was (its server
    ended it on a cancellation notice)."""


@asynccontextmanager
async def create_session(config: MCPConfiguration | Mapping[str, Any], *,
                         lasting: bool = False) -> AsyncIterator[ClientSession]:
    """Connect to the server of ``config`` and yield a session that is not initialised yet.

    Leaving the scope closes the session and its transport (and stops a stdio server).
    An error raised inside the scope passes through unchanged, and so does a single
    failure of the transport (such as a refused connection).

    ``lasting`` says that the session is held by a task of its own, which its loop's end
    cancels (see ``shared_session``): a stdio server is then stopped as by a scope left in
    time (its input closed, its own exit awaited, bounded), even when that cancellation
    comes. A session left because its caller was cancelled stops its stdio server at once.

    A request whose time bound ran out is cancelled on the server too, with MCP's
    ``notifications/cancelled``, and so is one whose caller was cancelled while no other
    request waited for its answer on the session (see ``Session.send_request``).
    """
    config = MCPConfiguration.from_settings(config)
    refused: set[RequestId] = set()
    left_by: BaseException | None = None
    try:
        async with _transport(config, refused, lasting) as streams:
            async with Session(streams[0], streams[1], refused, config.timeout) as session:
                try:
                    yield session
                except BaseException as error:
                    left_by = error
                    raise
        return
    except BaseExceptionGroup as group:
        # The transports and the session run their readers in task groups, which
        # wrap whatever crosses them (the caller's own error included) in nested
        # exception groups; a lone error is handed on as itself. A reader that could not
        # hand on a late message because the session was closing (the server answering
        # a request the caller gave up) does not replace the error that closed it.
        leaves = _leaves(group)
        if left_by is not None and all(leaf is left_by or _closing(leaf) for leaf in leaves):
            raise left_by
        if len(leaves) != 1:
            raise
        sole = leaves[0]
    except (anyio.BrokenResourceError, anyio.ClosedResourceError) as error:
        if left_by is None or not _closing(error):
            raise
        raise left_by
    raise sole


def write_failed(error: BaseException | None) -> bool:
    """Whether a transport failed writing to its server: the pipe to a stdio server that has
    gone is broken."""
    return isinstance(error, anyio.BrokenResourceError) and isinstance(error.__cause__, OSError)


def _closing(error: BaseException) -> bool:
    # What a reader of a transport raises when the session it hands messages to has closed:
    # the session's own streams, not a connection to the server.
    return isinstance(error, (anyio.BrokenResourceError, anyio.ClosedResourceError)) and error.__cause__ is None


class SentRequest:
    """The last request sent within ``tracking_requests``: the message that was handed to the
    session's transport, None while none was."""

    def __init__(self) -> None:
        self.message: SessionMessage | None = None


# The record of the request being sent in this context (set by Session.send_request), and the
# record a caller asked for with tracking_requests.
_SENDING: contextvars.ContextVar[SentRequest | None] = contextvars.ContextVar("vesk_tools_mcp_sending", default=None)
_TRACKED: contextvars.ContextVar[SentRequest | None] = contextvars.ContextVar("vesk_tools_mcp_tracked", default=None)


@contextmanager
def tracking_requests() -> Iterator[SentRequest]:
    """A record of the last request sent within the block, by the block itself or by a task
    it starts (a task takes the context it was started in)."""
    record = SentRequest()
    token = _TRACKED.set(record)
    try:
        yield record
    finally:
        _TRACKED.reset(token)


class Session(ClientSession):
    """The MCP SDK's client session, which also knows what became of the requests it sent.

    ``ended`` is set once the server's side of the connection has ended (a stdio server's
    output, an SSE stream): the session can answer nothing more. ``last_handed`` is the last
    message (request or notification) handed to the transport: a transport that writes one
    message at a time and then fails to write (to a stdio server that has gone) failed on that
    one or on one before it, so that one never reached the server. ``refused`` holds the ids
    of the requests that an HTTP server refused before handling them.

    Requests share the session: one whose caller stops waiting leaves the others as they are
    (its answer, when it comes, is dropped), and when the connection ends every request still
    waiting is told that it closed.

    After a cancellation notice, the next request first has the server show that the session
    outlived it (see ``_after_notice``), within a bound drawn from ``timeout``, the time bound of
    the session's requests (None for none); one that it did not is answered with ``NotSent``.
    """

    def __init__(self, read_stream: Any, write_stream: Any, refused: set[RequestId] | None = None,
                 timeout: float | None = None) -> None:
        self.ended = asyncio.Event()
        super().__init__(_ReadWatch(read_stream, self._connection_ended), _WriteWatch(self, write_stream))
        self.last_handed: SessionMessage | None = None
        self.refused = set() if refused is None else refused
        self._timeout = timeout
        # A cancellation notice went out that no check has followed yet; the check under way
        # (a ping: True once answered, False when the session ended under the notice).
        self._noticed = False
        self._check: asyncio.Task[bool] | None = None

    async def send_request(self, request: Any, result_type: Any, *args: Any, **kwargs: Any) -> Any:
        # Checked and then sent without a pause: the SDK enters the request in its table of
        # waiting requests before its first await, so a request cancelled meanwhile sees it.
        if self._noticed or self._check is not None:
            await self._after_notice()
        sending = _TRACKED.get() or SentRequest()
        sending.message = None
        token = _SENDING.set(sending)
        try:
            return await super().send_request(request, result_type, *args, **kwargs)
        except asyncio.CancelledError:
            # A request whose caller stops waiting is abandoned on the server too (MCP's notice;
            # the initialisation is the one request that is never cancelled): the server would
            # otherwise go on with a call that nobody reads. But a notice may meet the answer
            # while the server writes it, and a FastMCP server then lets the cancellation out of
            # that request's handler, which ends the server's whole session. So a request whose
            # caller was cancelled while another request waits for its answer here (the SDK
            # has already taken this one out of its table) sends none: the server finishes the
            # call, and its answer is dropped. A request that ran out of its time bound sends
            # one all the same.
            if (sending.message is not None and request.root.method != "initialize"
                    and (timed_out() or not self._response_streams)):
                await self._send_cancel_notice(sending.message.message.root.id)
            raise
        finally:
            _SENDING.reset(token)

    async def _handle_response(self, message: SessionMessage) -> None:
        # The SDK takes the answer's stream out of its table, then sends the answer on it with a
        # send that first lets the loop run: a request whose caller stops waiting in that moment
        # closes the stream, and the send fails. That failure would end the receive loop, which
        # takes it for the end of the connection, and with it every other request of the
        # session. Nobody waits for this answer any more: it is dropped, and the session goes on.
        try:
            await super()._handle_response(message)
        except (anyio.ClosedResourceError, anyio.BrokenResourceError):
            logger.debug("Dropped the answer to request %s, whose caller stopped waiting", message.message.root.id)

    def _connection_ended(self) -> None:
        """Tell every request that waits for its answer that the connection closed, all at once.

        The SDK does so when its receive loop ends, but it walks its table of waiting requests
        letting the loop run at each one; a request already told then takes itself out of the
        table, which ends the walk with "dictionary changed size during iteration" and leaves
        the rest untold (the session, which is closing meanwhile, ends under them). Told here
        without a pause, they leave the SDK an empty table.
        """
        waiting = list(self._response_streams.items())
        self._response_streams.clear()
        for request_id, stream in waiting:
            closed = JSONRPCError(jsonrpc="2.0", id=request_id, error=ErrorData(code=CONNECTION_CLOSED,
                                                                               message="Connection closed"))
            try:
                stream.send_nowait(closed)
            except (anyio.WouldBlock, anyio.ClosedResourceError, anyio.BrokenResourceError):
                pass  # its request has stopped waiting
            stream.close()
        self.ended.set()

    async def _after_notice(self) -> None:
        """Wait until the server has answered a ping sent after the last cancellation notice.

        The server may have ended its session on the notice: a request sent after it could
        then reach a server that drops it unread (a stdio server reads on, then exits) or one
        whose handler had already begun. A ping, which changes nothing, goes first, and one
        check serves every request that waits meanwhile. A stdio server reads its session in
        order; the HTTP transport posts the ping only once the server has accepted the notice's
        POST (it posts a notice to its end before it takes the next message), and the server
        hands an accepted notice to its session straight away: by the time the ping is
        answered, the server has dealt with the notice. A ping that fails, or that has no answer
        within its bound (a server that hangs, or reads the ping and says nothing), says the
        session ended, and the requests behind it, never handed to the transport, fail with
        ``NotSent`` (and so does every later request on this session).
        """
        while self._noticed or self._check is not None:
            if self._check is None:
                self._noticed = False
                # A context of its own: the ping is not the request that started it, whose
                # record of what it sent must not note the ping.
                self._check = asyncio.get_running_loop().create_task(self._answers_ping(),
                                                                     context=contextvars.Context())
            check = self._check
            # Shielded: a request that stops waiting does not stop the check for the others.
            with held_back("answer the ping sent after a cancellation notice"):
                answered = await asyncio.shield(check)
            if not answered:
                raise NotSent("the server ended the session after a cancellation notice; the request was not sent")
            if self._check is check:
                self._check = None

    async def _answers_ping(self) -> bool:
        bound = _PING_TIMEOUT if self._timeout is None else min(_PING_TIMEOUT, self._timeout / 2)
        try:
            async with asyncio.timeout(bound):
                await super().send_request(ClientRequest(PingRequest()), EmptyResult)
        except TimeoutError:
            logger.info("The MCP server did not answer a ping within %g s of a cancellation notice; "
                        "its session is taken to have ended", bound)
            return False
        except McpError as error:
            # An error answer comes from a session that is alive.
            return error.error.code != CONNECTION_CLOSED and error.error.message != SESSION_TERMINATED
        except (Exception, asyncio.CancelledError):
            return False
        return True

    async def _send_cancel_notice(self, request_id: RequestId) -> None:
        # Noted before the notice is handed over: a request made meanwhile waits for the check.
        self._noticed = True
        notice = ClientNotification(CancelledNotification(
            params=CancelledNotificationParams(requestId=request_id, reason="The client stopped waiting")))
        # A transport takes a notice and then writes it (an HTTP transport posts it), and a
        # session closed meanwhile (one opened for this request alone) stops the writing. The
        # transport takes the next message only once the last one is written, so the notice
        # is sent twice: when the second is taken, the first has gone out; a server ignores a
        # notice for a request it no longer runs. Best effort: a session that is closing or
        # gone cannot tell its server anything.
        try:
            async with asyncio.timeout(_CANCEL_NOTICE_TIMEOUT):
                await self.send_notification(notice)
                await self.send_notification(notice)
        except (Exception, asyncio.CancelledError):
            pass


class _StreamWatch:
    """One of the session's memory streams, closed like the stream itself (also as a scope)."""

    def __init__(self, stream: Any) -> None:
        self._stream = stream

    async def aclose(self) -> None:
        await self._stream.aclose()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.aclose()


class _ReadWatch(_StreamWatch):
    """The read stream of a session, calling ``on_end`` when the transport ends it."""

    def __init__(self, stream: Any, on_end: Callable[[], None]) -> None:
        super().__init__(stream)
        self._on_end = on_end

    def __aiter__(self) -> "_ReadWatch":
        return self

    async def __anext__(self) -> Any:
        try:
            return await self._stream.__anext__()
        except StopAsyncIteration:
            self._on_end()
            raise


class _WriteWatch(_StreamWatch):
    """The write stream of a session, noting what it hands to the transport."""

    def __init__(self, session: Session, stream: Any) -> None:
        super().__init__(stream)
        self._session = session

    async def send(self, item: SessionMessage) -> None:
        self._session.last_handed = item
        sending = _SENDING.get() if isinstance(item.message.root, JSONRPCRequest) else None
        if sending is not None:
            sending.message = item
        await self._stream.send(item)


def _transport(config: MCPConfiguration, refused: set[RequestId], lasting: bool = False) -> Any:
    if config.transport == "stdio":
        server = StdioServerParameters(command=config.command, args=config.args, env=config.env, cwd=config.cwd)
        return _stdio_client(server, lasting)
    if config.transport == "sse":
        return sse_client(config.url, httpx_client_factory=_http_client_factory(refused))
    return _streamable_http(config.url, refused)


@asynccontextmanager
async def _stdio_client(server: StdioServerParameters, lasting: bool) -> AsyncIterator[Any]:
    """The SDK's stdio transport (``mcp.client.stdio.stdio_client``), which closes its streams
    on every way out and, when ``lasting``, whose shutdown runs to its end.

    The SDK closes its four memory streams only when the server fails to start with an
    ``OSError``, or at the end of a shutdown that nothing cut: a start that is cancelled (the
    caller's time bound running out while the server starts) leaves them to the garbage
    collector, which warns of each. Here every way out closes them.

    The SDK stops its server as MCP says (close the server's input, wait for it to exit, then
    terminate it) inside the transport's task group. When a loop ends, ``asyncio.run`` cancels
    every task at once, that group's reader and writer among them, which cancels the group: the
    shutdown is cut at its first await and asyncio kills the server, which never runs its own
    exit (a server that saves its state then loses it). A lasting transport (see
    ``create_session``) shields the same shutdown from that cancellation, bounded by the SDK's
    own times (its wait for the exit, then its terminate-then-kill), so the server exits by
    itself as with a session closed in time; the shutdown of any other is as in the SDK.
    """
    read_writer, read_stream = anyio.create_memory_object_stream[SessionMessage | Exception](0)
    write_stream, write_reader = anyio.create_memory_object_stream[SessionMessage](0)
    streams = (read_writer, read_stream, write_stream, write_reader)
    try:
        # A start that fails or is cut leaves no server: asyncio kills a child whose start it
        # cuts, and awaits its exit.
        process = await _create_platform_compatible_process(
            command=_get_executable_command(server.command), args=server.args,
            env={**get_default_environment(), **server.env} if server.env is not None else get_default_environment(),
            cwd=server.cwd)
    except BaseException:
        _close(streams)
        raise

    async def read_server_output() -> None:
        try:
            async with read_writer:
                buffer = ""
                async for chunk in TextReceiveStream(process.stdout, encoding=server.encoding,
                                                     errors=server.encoding_error_handler):
                    lines = (buffer + chunk).split("\n")
                    buffer = lines.pop()
                    for line in lines:
                        try:
                            message = JSONRPCMessage.model_validate_json(line)
                        except Exception as error:
                            logger.exception("Failed to parse JSONRPC message from server")
                            await read_writer.send(error)
                            continue
                        await read_writer.send(SessionMessage(message))
        except anyio.ClosedResourceError:
            await anyio.lowlevel.checkpoint()

    async def write_server_input() -> None:
        try:
            async with write_reader:
                async for message in write_reader:
                    json_text = message.message.model_dump_json(by_alias=True, exclude_none=True)
                    await process.stdin.send((json_text + "\n").encode(encoding=server.encoding,
                                                                        errors=server.encoding_error_handler))
        except anyio.ClosedResourceError:
            await anyio.lowlevel.checkpoint()

    async with anyio.create_task_group() as group, process:
        group.start_soon(read_server_output)
        group.start_soon(write_server_input)
        try:
            yield read_stream, write_stream
        finally:
            with anyio.CancelScope(shield=lasting):
                try:
                    await _stop_stdio_server(process)
                finally:
                    _close(streams)


def _close(streams: tuple[Any, ...]) -> None:
    # Closing a memory stream awaits nothing, so no cancellation can cut it.
    for stream in streams:
        stream.close()


async def _stop_stdio_server(process: Any) -> None:
    """Close the server's input and wait for it to exit; terminate it (then kill it) when it
    has not exited within the SDK's time for that."""
    try:
        await process.stdin.aclose()
    except Exception:
        pass  # already closed: the server has gone
    with anyio.move_on_after(PROCESS_TERMINATION_TIMEOUT) as waiting:
        await process.wait()
    if waiting.cancelled_caught:
        await _terminate_process_tree(process)


def _http_client_factory(refused: set[RequestId]) -> Any:
    """The SDK's HTTP client, noting in ``refused`` each request whose POST was refused."""

    def create(headers: Any = None, timeout: Any = None, auth: Any = None) -> httpx.AsyncClient:
        client = create_mcp_http_client(headers=headers, timeout=timeout, auth=auth)
        client.event_hooks = {"response": [functools.partial(_note_refusal, refused)]}
        return client

    return create


async def _note_refusal(refused: set[RequestId], response: httpx.Response) -> None:
    # A server refuses a request it will not handle with 400 or 404: MCP answers a session it
    # does not know (its server restarted) with 404, the SDK's own server with 400 "No valid
    # session ID provided". Any other status (a proxy's 502) may come after the server
    # handled it.
    if response.request.method != "POST" or response.status_code not in (400, 404):
        return
    try:
        message = json.loads(response.request.content)
    except ValueError:
        return
    if isinstance(message, dict) and "method" in message and "id" in message:
        refused.add(message["id"])


@asynccontextmanager
async def _streamable_http(url: str, refused: set[RequestId]) -> AsyncIterator[Any]:
    """The streamable HTTP transport, which ends its server session once it has disconnected.

    The SDK ends the session while the session's event stream is still open, and the server
    then logs a traceback for that stream; ending it after the stream has closed does not.
    """
    session_id = None
    try:
        async with _streamable_http_client(url, refused) as (read, write, get_session_id):
            try:
                yield read, write
            finally:
                session_id = get_session_id()
    finally:
        if session_id:
            await _end_server_session(url, session_id)


class _AnsweringTransport(StreamableHTTPTransport):
    """The SDK's streamable HTTP transport, on which every request gets an answer.

    The SDK leaves a request unanswered when the stream that should carry its answer breaks
    (the server died, the connection was cut) and ends the whole session when its POST fails
    (an error status such as a 502 from a proxy); the request's caller then waits out its
    time bound, and every other request of the session is lost with it. Here such a request is
    answered at once with an error of its own, and the session goes on: one whose connection
    could not be made with a ``NOT_DELIVERED`` error (it never reached the server), any other
    with a connection-closed error (it may have reached it, unless the server refused it, see
    ``_note_refusal``). The initialisation fails as in the SDK.
    """

    async def _handle_post_request(self, ctx: RequestContext) -> None:
        message = ctx.session_message.message
        if not isinstance(message.root, JSONRPCRequest) or self._is_initialization_request(message):
            await super()._handle_post_request(ctx)
            return
        answer = _AnswerWatch(ctx.read_stream_writer, message.root.id)
        try:
            await super()._handle_post_request(dataclasses.replace(ctx, read_stream_writer=answer))
        except (httpx.ConnectError, httpx.ConnectTimeout) as error:
            await answer.fail(f"{NOT_DELIVERED}: {type(error).__name__}: {error}")
        except Exception as error:
            await answer.fail(f"Connection closed before the answer came: {type(error).__name__}: {error}")
        else:
            await answer.fail("Connection closed before the answer came")


class _AnswerWatch:
    """The reader stream of one request's POST, noting whether the request's answer passed."""

    def __init__(self, stream: Any, request_id: RequestId) -> None:
        self._stream = stream
        self._request_id = request_id
        self.answered = False

    async def send(self, item: SessionMessage | Exception) -> None:
        if isinstance(item, SessionMessage):
            root = item.message.root
            if isinstance(root, JSONRPCResponse | JSONRPCError) and root.id == self._request_id:
                self.answered = True
        await self._stream.send(item)

    async def fail(self, reason: str) -> None:
        """Answer the request with a connection-closed error, unless it has its answer."""
        if self.answered:
            return
        error = JSONRPCError(jsonrpc="2.0", id=self._request_id, error=ErrorData(code=CONNECTION_CLOSED,
                                                                                   message=reason))
        try:
            await self.send(SessionMessage(JSONRPCMessage(error)))
        except (anyio.ClosedResourceError, anyio.BrokenResourceError):
            pass  # the session is closing: its requests are answered by the session itself


@asynccontextmanager
async def _streamable_http_client(url: str, refused: set[RequestId]) -> AsyncIterator[Any]:
    """The SDK's ``streamable_http_client`` on ``_AnsweringTransport``, leaving the server
    session to ``_streamable_http``."""
    read_writer, read_stream = anyio.create_memory_object_stream[SessionMessage | Exception](0)
    write_stream, write_reader = anyio.create_memory_object_stream[SessionMessage](0)
    transport = _AnsweringTransport(url)
    try:
        async with _http_client_factory(refused)() as client, anyio.create_task_group() as tg:
            def start_get_stream() -> None:
                tg.start_soon(transport.handle_get_stream, client, read_writer)

            tg.start_soon(transport.post_writer, client, write_reader, read_writer, write_stream, start_get_stream,
                          tg)
            try:
                yield read_stream, write_stream, transport.get_session_id
            finally:
                tg.cancel_scope.cancel()
    finally:
        await read_writer.aclose()
        await write_stream.aclose()


async def _end_server_session(url: str, session_id: str) -> None:
    # As the SDK does: a server that cannot be told keeps the session; that is not the caller's failure.
    try:
        async with create_mcp_http_client() as client:
            await client.delete(url, headers={MCP_SESSION_ID: session_id})
    except httpx.HTTPError:
        pass


def _leaves(group: BaseExceptionGroup) -> list[BaseException]:
    """The errors inside possibly nested groups."""
    leaves: list[BaseException] = []
    pending = [group]
    while pending:
        for error in pending.pop().exceptions:
            if isinstance(error, BaseExceptionGroup):
                pending.append(error)
            else:
                leaves.append(error)
    return leaves
