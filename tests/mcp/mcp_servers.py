"""The test MCP server (mcp_test_server.py) as client configurations: over stdio, or
started over SSE or streamable HTTP on a free port of 127.0.0.1."""

import contextlib
import pathlib
import socket
import subprocess
import sys
import time
from collections.abc import Iterator
from typing import Any

SERVER_SCRIPT = str(pathlib.Path(__file__).resolve().parent / "mcp_test_server.py")
HTTP_PATHS = {"sse": "/sse", "streamable-http": "/mcp"}


def stdio_config(starts: pathlib.Path | None = None) -> dict[str, Any]:
    """Settings that start the test server as a child process of each session; with `starts`,
    each start appends the server's process id to that file (see `started`)."""
    args = [SERVER_SCRIPT, "stdio"] + ([] if starts is None else ["--starts", str(starts)])
    return {"transport": "stdio", "command": sys.executable, "args": args}


def started(starts: pathlib.Path) -> list[int]:
    """The process ids of the servers started with `stdio_config(starts)`, in order."""
    return [int(line) for line in starts.read_text().split()] if starts.exists() else []


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _wait_until_listening(process: subprocess.Popen, port: int) -> None:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"the test MCP server exited with code {process.returncode}")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
            return
        time.sleep(0.05)
    raise RuntimeError("the test MCP server did not start listening")


@contextlib.contextmanager
def serve_http(transport: str, port: int | None = None, log: Any = None) -> Iterator[dict[str, Any]]:
    """Run the test server over `transport` ("sse" or "streamable-http") and yield its settings.

    `port` runs it on a given port (to restart a server at the same address), else on a free one;
    `log`, an open file, receives what the server writes to its standard error.
    """
    port = port or _free_port()
    process = subprocess.Popen([sys.executable, SERVER_SCRIPT, transport, str(port)], stderr=log)
    try:
        _wait_until_listening(process, port)
        yield {"transport": transport, "url": f"http://127.0.0.1:{port}{HTTP_PATHS[transport]}"}
    finally:
        process.terminate()
        try:
            # A server still running a request whose client gave up (a tool that never answers)
            # waits for it before it exits; nothing of a test depends on that wait.
            process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@contextlib.contextmanager
def serve(transport: str) -> Iterator[dict[str, Any]]:
    """Settings of the test server over `transport`: "stdio" (started by each session), or served
    over "sse" or "streamable-http" for the block."""
    if transport == "stdio":
        yield stdio_config()
        return
    with serve_http(transport) as settings:
        yield settings
