"""A TCP proxy on 127.0.0.1 in front of a local HTTP server, for faults of the connection itself:
every connection cut at once, or the reply that carries a JSON-RPC answer replaced by a 502."""

from __future__ import annotations

import asyncio
import contextlib
import threading
from collections.abc import Iterator

_BAD_GATEWAY = b"HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"


class LoopbackProxy:
    """Forwards each connection to `upstream_port`, on a loop of its own in a thread.

    `cut()` closes every open connection once. After `replace_answer_with_502(marker)`, the
    first request whose bytes hold `marker` reaches the server, but its reply is held back
    until the JSON-RPC answer has come, then replaced by a 502 (the server handled the request;
    the client never sees the answer). Either fault happens once; later connections pass.
    """

    def __init__(self, upstream_port: int) -> None:
        self.port = 0
        self._upstream_port = upstream_port
        self._loop = asyncio.new_event_loop()
        self._writers: set[asyncio.StreamWriter] = set()
        self._connections: set[asyncio.Task] = set()
        self._marker: bytes | None = None
        self.replaced = threading.Event()

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def cut(self) -> None:
        def close_all() -> None:
            for writer in list(self._writers):
                writer.transport.abort()
        self._loop.call_soon_threadsafe(close_all)

    def replace_answer_with_502(self, marker: bytes) -> None:
        self._marker = marker

    @contextlib.contextmanager
    def running(self) -> Iterator["LoopbackProxy"]:
        started = threading.Event()
        thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        thread.start()
        if not started.wait(10):
            raise RuntimeError("the proxy did not start")
        try:
            yield self
        finally:
            self._loop.call_soon_threadsafe(self._stop.set)
            thread.join(10)

    def _run(self, started: threading.Event) -> None:
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._serve(started))
        self._loop.close()

    async def _serve(self, started: threading.Event) -> None:
        self._stop = asyncio.Event()
        server = await asyncio.start_server(self._connection, "127.0.0.1", 0)
        self.port = server.sockets[0].getsockname()[1]
        started.set()
        async with server:
            await self._stop.wait()
            for writer in list(self._writers):
                writer.transport.abort()
            await asyncio.gather(*self._connections, return_exceptions=True)

    async def _connection(self, client_reader: asyncio.StreamReader, client_writer: asyncio.StreamWriter) -> None:
        self._connections.add(asyncio.current_task())
        try:
            upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", self._upstream_port)
        except OSError:
            client_writer.transport.abort()
            self._connections.discard(asyncio.current_task())
            return
        self._writers |= {client_writer, upstream_writer}
        marked = asyncio.Event()
        try:
            await asyncio.gather(self._requests(client_reader, upstream_writer, marked),
                                 self._replies(upstream_reader, client_writer, marked), return_exceptions=True)
        finally:
            for writer in (client_writer, upstream_writer):
                self._writers.discard(writer)
                writer.transport.abort()
            self._connections.discard(asyncio.current_task())

    async def _requests(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                        marked: asyncio.Event) -> None:
        while data := await reader.read(65536):
            if self._marker is not None and self._marker in data:
                self._marker = None
                marked.set()
            writer.write(data)
            await writer.drain()
        writer.transport.abort()

    async def _replies(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                       marked: asyncio.Event) -> None:
        held = b""
        while data := await reader.read(65536):
            if not marked.is_set():
                writer.write(data)
                await writer.drain()
                continue
            # The reply to the marked request: held until its answer has passed the server.
            held += data
            if b'"result"' in held or b'"error"' in held:
                # Noted before the 502 leaves: a client that has read it finds the note set.
                self.replaced.set()
                writer.write(_BAD_GATEWAY)
                await writer.drain()
                break
        writer.transport.abort()
