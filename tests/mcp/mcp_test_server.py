"""A FastMCP server for the MCP client tests: tools that answer with texts, images, embedded
resources and errors, tools that write each run to a ledger, and text and blob resources.

    python mcp_test_server.py stdio [--starts FILE] [--exits FILE] [--ledger FILE] [--hold-pings]
    python mcp_test_server.py sse|streamable-http PORT [--ledger FILE] [--hold-pings]     (on 127.0.0.1)

--starts appends this process's id to FILE; --exits appends it to FILE when the server has
ended by itself (its input closed), as a server that saves its state on exit would, and not
when the process is killed or terminated; --ledger names the file to which the ledger tools
append one line each time they run. --hold-pings makes the server one that does not answer a
ping: each ping writes "ping" to the ledger and is answered only once the test releases "ping"
(late), or never.
"""

import base64
import os
import pathlib
import sys
from collections.abc import Iterable

import anyio

from mcp.server.fastmcp import Context, FastMCP, Image
from mcp.server.lowlevel.helper_types import ReadResourceContents
from mcp.server.session import ServerSession
from mcp.types import (
    Annotations,
    BlobResourceContents,
    CallToolResult,
    EmbeddedResource,
    EmptyResult,
    PingRequest,
    ServerResult,
    TextContent,
    TextResourceContents,
)
from pydantic import AnyUrl

# The smallest valid PNG: one transparent pixel.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="
)
LOGO_BYTES = b"\x00\x01binary logo\xff"

server = FastMCP("test-server", host="127.0.0.1", log_level="WARNING")


@server.tool(description="Echo the given text.")
def echo(text: str) -> str:
    return text


@server.tool(description="")
def ping() -> str:
    return "pong"


@server.tool(description="Answer with two texts.")
def two_texts() -> list[str]:
    return ["first", "second"]


@server.tool(description="Answer with a caption and an image.")
def captioned_image() -> list:
    return ["a pixel", Image(data=PNG, format="png")]


@server.tool(description="Answer with an image only.")
def image_only() -> Image:
    return Image(data=PNG, format="png")


@server.tool(description="Answer with an embedded text resource and an embedded blob resource.")
def embedded_resources() -> list:
    return [
        EmbeddedResource(
            type="resource",
            resource=TextResourceContents(uri="file:///notes.txt", text="the notes", mimeType="text/plain"),
        ),
        EmbeddedResource(
            type="resource",
            resource=BlobResourceContents(
                uri="file:///logo.bin", blob=base64.b64encode(LOGO_BYTES).decode(), mimeType="application/octet-stream"
            ),
        ),
    ]


@server.tool(description="Report a failure with two texts.")
def report_failure() -> CallToolResult:
    return CallToolResult(
        isError=True,
        content=[TextContent(type="text", text="first problem"), TextContent(type="text", text="second problem")],
    )


@server.tool(description="Raise an error.")
def explode() -> str:
    raise RuntimeError("boom")


@server.tool(description="Answer only when the client has gone away.")
async def wait_forever() -> str:
    try:
        await anyio.sleep_forever()
    except anyio.get_cancelled_exc_class():
        _write_ledger("wait_forever cancelled")
        raise
    return "unreachable"


LEDGER: str | None = None


def _write_ledger(entry: str) -> None:
    if LEDGER is not None:
        with open(LEDGER, "a") as ledger:
            ledger.write(f"{entry}\n")


@server.tool(description="Write the entry to the ledger and answer with it.")
def record(entry: str) -> str:
    _write_ledger(entry)
    return entry


@server.tool(description="Write the entry to the ledger, then never answer.")
async def record_and_hold(entry: str) -> str:
    _write_ledger(entry)
    await anyio.sleep_forever()
    return entry


@server.tool(description="Write the entry to the ledger, then end the server's process.")
def record_and_crash(entry: str) -> str:
    _write_ledger(entry)
    os._exit(3)


@server.tool(description="The value of an environment variable and the working directory.")
def environment(name: str) -> list[str]:
    return [os.environ.get(name, "<unset>"), os.getcwd()]


@server.tool(description="Write the entry to the ledger, then answer with it once the test releases it.")
async def record_until_released(entry: str) -> str:
    _write_ledger(entry)
    # The test releases the answer by creating this file (see mcp_servers.release).
    released = pathlib.Path(f"{LEDGER}.{entry}.released")
    try:
        while not released.exists():
            await anyio.sleep(0.01)
    except anyio.get_cancelled_exc_class():
        _write_ledger(f"{entry} cancelled")
        raise
    return entry


# The requests whose answers wait, once made, until the test releases them: request id -> entry.
_HELD_ANSWERS: dict = {}


@server.tool(description="Answer with the entry, the answer held on its way out until the test releases it.")
def record_with_held_answer(entry: str, ctx: Context) -> str:
    _HELD_ANSWERS[ctx.request_context.request_id] = entry
    return entry


async def _send_response(session, request_id, response, _send=ServerSession._send_response):
    entry = _HELD_ANSWERS.pop(request_id, None)
    if entry is not None:
        # The server is writing this answer: the moment a notice about the request may meet it.
        _write_ledger(f"{entry} answering")
        released = pathlib.Path(f"{LEDGER}.{entry}.released")
        while not released.exists():
            await anyio.sleep(0.01)
    await _send(session, request_id, response)


ServerSession._send_response = _send_response


# Every session the server has met, in order (held, so that no two share a number).
_SESSIONS: list = []


@server.tool(description="This process and the number of the session that carries the call.")
def session_number(ctx: Context) -> str:
    if not any(session is ctx.session for session in _SESSIONS):
        _SESSIONS.append(ctx.session)
    number = next(at for at, session in enumerate(_SESSIONS, 1) if session is ctx.session)
    return f"{os.getpid()}/{number}"


@server.resource("resource://greeting", name="greeting", description="A greeting.", mime_type="text/plain",
                 annotations=Annotations(audience=["user"], priority=0.5))
def greeting() -> str:
    return "hello from the server"


@server.resource("resource://logo", name="logo", description="A logo.", mime_type="image/png")
def logo() -> bytes:
    return LOGO_BYTES


# Listed like any other resource; read through the handler below, which answers what
# FastMCP's own reading cannot: two contents, or a type other than the listed one.
@server.resource("resource://pair", name="pair", mime_type="text/plain")
def pair() -> str:
    return "unused"


@server.resource("resource://relabelled", name="relabelled", mime_type="image/png")
def relabelled() -> bytes:
    return LOGO_BYTES


_read_by_fastmcp = server.read_resource


async def read_resource(uri: AnyUrl) -> Iterable[ReadResourceContents]:
    if str(uri) == "resource://pair":
        return [ReadResourceContents("first part", "text/plain"), ReadResourceContents("second part", "text/plain")]
    if str(uri) == "resource://relabelled":
        return [ReadResourceContents(LOGO_BYTES, "application/octet-stream")]
    return await _read_by_fastmcp(uri)


server._mcp_server.read_resource()(read_resource)


async def _held_ping(request: PingRequest) -> ServerResult:
    _write_ledger("ping")
    released = pathlib.Path(f"{LEDGER}.ping.released")
    while not released.exists():
        await anyio.sleep(0.01)
    return ServerResult(EmptyResult())


def _option(name: str) -> str | None:
    if name not in sys.argv:
        return None
    at = sys.argv.index(name)
    value = sys.argv[at + 1]
    del sys.argv[at:at + 2]
    return value


if __name__ == "__main__":
    starts = _option("--starts")
    if starts is not None:
        with open(starts, "a") as started:
            started.write(f"{os.getpid()}\n")
    exits = _option("--exits")
    LEDGER = _option("--ledger")
    if "--hold-pings" in sys.argv:
        sys.argv.remove("--hold-pings")
        server._mcp_server.request_handlers[PingRequest] = _held_ping
    if len(sys.argv) > 2:
        server.settings.port = int(sys.argv[2])
    server.run(transport=sys.argv[1] if len(sys.argv) > 1 else "stdio")
    if exits is not None:
        with open(exits, "a") as exited:
            exited.write(f"{os.getpid()}\n")
