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

from bounds import scaled
from fixed_ports import free_port

SERVER_SCRIPT = str(pathlib.Path(__file__).resolve().parent / "mcp_test_server.py")
HTTP_PATHS = {"sse": "/sse", "streamable-http": "/mcp"}


def stdio_config(starts: pathlib.Path | None = None, ledger: pathlib.Path | None = None,
                 exits: pathlib.Path | None = None, hold_pings: bool = False) -> dict[str, Any]:
    """Settings that start the test server as a child process of each session; with `starts`,
    each start appends the server's process id to that file (see `started`); with `exits`,
    each server that ends by itself (its input closed, not killed) appends it to that file;
    with `ledger`, the ledger tools write to that file (see `ledger_entries`); with `hold_pings`,
    the server answers a ping only once the test releases "ping" (see `release`)."""
    args = [SERVER_SCRIPT, "stdio"] + _options(hold_pings, starts=starts, exits=exits, ledger=ledger)
    return {"transport": "stdio", "command": sys.executable, "args": args}


def _options(hold_pings: bool = False, **files: pathlib.Path | None) -> list[str]:
    options = [part for name, path in files.items() if path is not None for part in (f"--{name}", str(path))]
    return options + ["--hold-pings"] if hold_pings else options


def started(starts: pathlib.Path) -> list[int]:
    """The process ids of the servers started with `stdio_config(starts)` (or of those that
    exited by themselves, with `stdio_config(exits=...)`), in order."""
    return [int(line) for line in starts.read_text().split()] if starts.exists() else []


def ledger_entries(ledger: pathlib.Path) -> list[str]:
    """What the ledger tools wrote, one entry per run, in order."""
    return ledger.read_text().splitlines() if ledger.exists() else []


def wait_for_entry(ledger: pathlib.Path, entry: str, seconds: float = 30) -> None:
    """Wait until `entry` is in the ledger: a tool has run that far (within `seconds` on the plain
    build, scaled to this run's build)."""
    deadline = time.monotonic() + scaled(seconds)
    while entry not in ledger_entries(ledger):
        if time.monotonic() > deadline:
            raise AssertionError(f"no {entry!r} in the ledger: {ledger_entries(ledger)}")
        time.sleep(0.02)


def release(ledger: pathlib.Path, entry: str) -> None:
    """Let the call of `record_until_released` with `entry` answer (or, with "ping", the pings
    that a server holding them holds)."""
    pathlib.Path(f"{ledger}.{entry}.released").touch()


def _wait_until_listening(process: subprocess.Popen, port: int) -> None:
    deadline = time.monotonic() + scaled(30)
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"the test MCP server exited with code {process.returncode}")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
            return
        time.sleep(0.05)
    raise RuntimeError("the test MCP server did not start listening")


@contextlib.contextmanager
def serve_http(transport: str, port: int | None = None, log: Any = None,
               ledger: pathlib.Path | None = None, hold_pings: bool = False) -> Iterator[dict[str, Any]]:
    """Run the test server over `transport` ("sse" or "streamable-http") and yield its settings.

    `port` runs it on a given port (to restart a server at the same address), else on a free one;
    `log`, an open file, receives what the server writes to its standard error; the ledger
    tools write to `ledger`; `hold_pings` as for `stdio_config`.
    """
    with serve_http_process(transport, port, log, ledger, hold_pings) as (settings, _):
        yield settings


@contextlib.contextmanager
def serve_http_process(transport: str, port: int | None = None, log: Any = None,
                       ledger: pathlib.Path | None = None,
                       hold_pings: bool = False) -> Iterator[tuple[dict[str, Any], subprocess.Popen]]:
    """`serve_http`, yielding the settings and the server's process."""
    port = port or free_port()
    process = subprocess.Popen([sys.executable, SERVER_SCRIPT, transport, str(port)]
                               + _options(hold_pings, ledger=ledger), stderr=log)
    try:
        _wait_until_listening(process, port)
        yield {"transport": transport, "url": f"http://127.0.0.1:{port}{HTTP_PATHS[transport]}"}, process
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
def serve(transport: str, ledger: pathlib.Path | None = None, hold_pings: bool = False) -> Iterator[dict[str, Any]]:
    """Settings of the test server over `transport`: "stdio" (started by each session), or served
    over "sse" or "streamable-http" for the block; `ledger` and `hold_pings` as for `stdio_config`."""
    if transport == "stdio":
        yield stdio_config(ledger=ledger, hold_pings=hold_pings)
        return
    with serve_http(transport, ledger=ledger, hold_pings=hold_pings) as settings:
        yield settings
