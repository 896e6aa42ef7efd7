"""The vesk_tools stand-in: MCP server configurations, sessions, the MCP client base and the LangChain client."""

import asyncio
import base64
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import types as pytypes

import httpx
import pytest
from mcp import ClientSession
from mcp.types import Annotations, ImageContent, PaginatedRequestParams
from pydantic import AnyUrl, ValidationError

from langchain_core.tools import BaseTool

from vesk_tools.mcp.client import (MCPClient, MCPConfiguration, MCPResource, MCPServerError, MCPTimeoutError, MCPTool,
                                   create_session)
from vesk_tools.mcp.client.langchain import LangchainMCPClient
from vesk_tools.mcp.client.client import _list_all

_MCP_TESTS = str(pathlib.Path(__file__).resolve().parents[1] / "mcp")
if _MCP_TESTS not in sys.path:
    sys.path.insert(0, _MCP_TESTS)

from bounds import scaled  # noqa: E402
import mcp_servers  # noqa: E402
from fixed_ports import free_port  # noqa: E402
import mcp_test_server  # noqa: E402


@pytest.fixture(scope="module", params=["stdio", "sse", "streamable-http"])
def server(request):
    """Settings of the test MCP server over each transport."""
    with mcp_servers.serve(request.param) as settings:
        yield settings


class RecordingClient(MCPClient):
    """Records what the base hands to its hooks."""

    def __init__(self, servers):
        super().__init__(servers)
        self.seen = []

    def _process_tool(self, tool, config):
        self.seen.append((tool, config))
        return f"tool:{tool.name}"

    async def _process_resource(self, resource, config):
        self.seen.append((resource, config))
        return f"resource:{resource.name}"


@pytest.mark.parametrize(
    "settings",
    [
        {"transport": "stdio", "command": "python", "args": ["server.py"]},
        {"transport": "stdio", "command": "server"},
        {"transport": "sse", "url": "http://127.0.0.1:8000/sse"},
        {"transport": "streamable-http", "url": "http://127.0.0.1:8000/mcp"},
        {"transport": "stdio", "command": "server", "timeout": 2.5},
        {"transport": "stdio", "command": "server", "timeout": 3, "env": {"KEY": "v"}, "cwd": "/tmp"},
        {"transport": "sse", "url": "http://127.0.0.1:8000/sse", "timeout": None},
        {"transport": "sse", "url": "http://127.0.0.1:8000/sse", "api_key": ""},
    ],
)
def test_configuration_accepts_each_transport(settings):
    config = MCPConfiguration.from_settings(settings)

    assert config.transport == settings["transport"]
    assert (config.url, config.command, config.args, config.env, config.cwd, config.timeout) == (
        settings.get("url"), settings.get("command"), settings.get("args", []), settings.get("env"),
        settings.get("cwd"), settings.get("timeout", 60))
    assert MCPConfiguration.from_settings(config) is config


@pytest.mark.parametrize(
    ("settings", "complaint"),
    [
        ({"command": "server"}, "transport"),
        ({"transport": "websocket", "url": "ws://127.0.0.1"}, "transport"),
        ({"transport": "stdio", "args": ["x"]}, "needs a 'command'"),
        ({"transport": "sse"}, "needs a 'url'"),
        ({"transport": "streamable-http", "url": ""}, "needs a 'url'"),
        ({"transport": "stdio", "command": "server", "args": "not a list"}, "args"),
        ({"transport": "stdio", "command": "server", "timeout": 0}, "timeout"),
        ({"transport": "stdio", "command": "server", "timeout": -1.5}, "timeout"),
        ({"transport": "stdio", "command": "server", "timeout": float("nan")}, "timeout"),
        ({"transport": "stdio", "command": "server", "env": {"KEY": 1}}, "env"),
        ({"transport": "stdio", "command": "server", "env": ["KEY=v"]}, "env"),
    ],
)
def test_configuration_refuses_settings_that_cannot_connect(settings, complaint):
    with pytest.raises(ValidationError, match=complaint):
        MCPConfiguration.from_settings(settings)


_TAKES = ("an MCP server's configuration takes 'transport', 'url', 'command', 'args', 'env', 'cwd', 'timeout', "
          "'api_key'")


@pytest.mark.parametrize(
    ("settings", "complaint"),
    [
        ({"transport": "stdio", "command": "server", "tiemout": 5}, f"unknown key 'tiemout'; {_TAKES}"),
        ({"transport": "sse", "url": "http://h/sse", "headers": {}, "retries": 2},
         f"unknown keys 'headers', 'retries'; {_TAKES}"),
        ({"transport": "stdio", "command": "server", "timeout": "5"},
         "'timeout' takes a positive number of seconds or None, not '5'"),
        ({"transport": "stdio", "command": "server", "timeout": True},
         "'timeout' takes a positive number of seconds or None, not True"),
        ({"transport": "sse", "url": "http://h/sse", "env": {"KEY": "v"}}, "key 'env' does not apply to transport 'sse'"),
        ({"transport": "streamable-http", "url": "http://h/mcp", "command": "x"},
         "key 'command' does not apply to transport 'streamable-http'"),
        ({"transport": "stdio", "command": "server", "url": "http://h"}, "key 'url' does not apply to transport 'stdio'"),
        ({"transport": "sse", "url": "http://h/sse", "api_key": "sk-1"},
         "'api_key' must be empty or None: the MCP client sends no credentials to its servers"),
    ],
)
def test_configuration_refuses_what_it_does_not_understand_naming_it(settings, complaint):
    with pytest.raises(ValidationError) as raised:
        MCPConfiguration.from_settings(settings)
    assert complaint in str(raised.value)
    with pytest.raises(ValueError, match="^invalid configuration of MCP server 's': ") as refused:
        LangchainMCPClient({"s": settings})
    assert complaint in str(refused.value) and "sk-1" not in str(refused.value)


def test_a_refused_configuration_shows_none_of_its_values():
    # Its "env" holds the server's keys.
    with pytest.raises(ValueError) as refused:
        LangchainMCPClient({"s": {"transport": "stdio", "command": "srv", "env": {"TOKEN": "the-secret"}, "tiemout": 5}})
    assert str(refused.value) == f"invalid configuration of MCP server 's': settings: unknown key 'tiemout'; {_TAKES}"
    assert "the-secret" not in repr(MCPConfiguration(transport="stdio", command="srv", env={"TOKEN": "the-secret"}))


def test_client_validates_every_server_when_it_is_made():
    with pytest.raises(ValueError, match="^invalid configuration of MCP server 'broken': "):
        RecordingClient({"fine": {"transport": "stdio", "command": "x"}, "broken": {"transport": "sse"}})
    with pytest.raises(ValueError, match="'listed': MCP server settings must be a mapping, not list"):
        RecordingClient({"listed": ["stdio"]})
    with pytest.raises(TypeError, match="must map server names to settings, not list"):
        RecordingClient([{"transport": "stdio", "command": "x"}])
    with pytest.raises(TypeError, match="abstract"):
        MCPClient({})


async def test_get_tools_hands_each_tool_and_its_server_configuration_to_the_hook():
    settings = mcp_servers.stdio_config()
    client = RecordingClient({"first": settings, "second": MCPConfiguration(**settings)})

    tools = await client.get_tools()

    names = ["echo", "ping", "two_texts", "captioned_image", "image_only", "embedded_resources", "report_failure",
             "explode", "wait_forever", "record", "record_and_hold", "record_and_crash", "environment",
             "record_until_released", "record_with_held_answer", "session_number"]
    assert tools == [f"tool:{name}" for name in names] * 2
    first, second = client.servers["first"], client.servers["second"]
    assert [config for _, config in client.seen] == [first] * len(names) + [second] * len(names)
    echo = client.seen[0][0]
    assert isinstance(echo, MCPTool)
    assert (echo.name, echo.description) == ("echo", "Echo the given text.")
    assert echo.input_schema["properties"]["text"]["type"] == "string"


async def test_get_resources_awaits_the_hook_with_resource_records(server):
    client = RecordingClient({"test": server})

    assert await client.get_resources() == ["resource:greeting", "resource:logo", "resource:pair",
                                            "resource:relabelled"]
    greeting, config = client.seen[0]
    assert isinstance(greeting, MCPResource)
    assert config is client.servers["test"]
    assert (greeting.uri, greeting.name, greeting.description, greeting.mime_type, greeting.annotations) == (
        AnyUrl("resource://greeting"), "greeting", "A greeting.", "text/plain",
        Annotations(audience=["user"], priority=0.5))
    assert client.seen[1][0].annotations is None


async def test_create_session_yields_a_session_to_initialise(server):
    async with create_session(server) as session:
        assert isinstance(session, ClientSession)
        initialized = await session.initialize()
        result = await session.call_tool("echo", {"text": "hi"})

    assert initialized.serverInfo.name == "test-server"
    assert [content.text for content in result.content] == ["hi"]


async def test_a_stdio_server_gets_the_configured_environment_and_directory(tmp_path, monkeypatch):
    # As the MCP SDK starts it: the given entries on top of its default environment, which
    # leaves out the rest of this process's own.
    monkeypatch.setenv("VESK_PARENT_ONLY", "parent")
    configured = {**mcp_servers.stdio_config(), "env": {"VESK_TEST_KEY": "the key"}, "cwd": str(tmp_path)}
    tools = tools_by_name(await LangchainMCPClient({"s": configured}).get_tools())
    plain = tools_by_name(await LangchainMCPClient({"s": mcp_servers.stdio_config()}).get_tools())

    assert await tools["environment"].ainvoke({"name": "VESK_TEST_KEY"}) == f"the key\n{tmp_path}"
    assert await tools["environment"].ainvoke({"name": "VESK_PARENT_ONLY"}) == f"<unset>\n{tmp_path}"
    assert await tools["environment"].ainvoke({"name": "PATH"}) == f"{os.environ['PATH']}\n{tmp_path}"
    assert await plain["environment"].ainvoke({"name": "VESK_TEST_KEY"}) == f"<unset>\n{os.getcwd()}"


async def test_failure_inside_the_session_passes_through_unchanged(server):
    failure = LookupError("raised by the caller")

    with pytest.raises(LookupError) as raised:
        async with create_session(MCPConfiguration(**server)) as session:
            await session.initialize()
            raise failure

    assert raised.value is failure


@pytest.mark.parametrize(
    ("settings", "error"),
    [
        ({"transport": "stdio", "command": "/nonexistent/mcp-server"}, FileNotFoundError),
        ({"transport": "sse", "url": "http://127.0.0.1:1/sse"}, httpx.ConnectError),
        ({"transport": "streamable-http", "url": "http://127.0.0.1:1/mcp"}, httpx.ConnectError),
    ],
)
async def test_unreachable_server_fails_with_the_connection_error_itself(settings, error):
    with pytest.raises(error):
        async with create_session(settings) as session:
            await session.initialize()


async def test_create_session_refuses_bad_settings_before_connecting():
    with pytest.raises(ValidationError):
        async with create_session({"transport": "sse"}):
            pass


async def test_listing_follows_the_server_cursor_to_the_last_page():
    pages = {None: (["a", "b"], "p2"), "p2": (["c"], "p3"), "p3": ([], None)}
    asked = []

    async def list_page(*, params: PaginatedRequestParams | None):
        cursor = None if params is None else params.cursor
        asked.append(cursor)
        items, next_cursor = pages[cursor]
        return pytypes.SimpleNamespace(tools=items, nextCursor=next_cursor)

    assert await _list_all(list_page, "tools") == ["a", "b", "c"]
    assert asked == [None, "p2", "p3"]


# ---------------------------------------------------------------- the LangChain MCP client


async def test_unreachable_server_fails_the_listing_naming_the_server():
    client = RecordingClient({"fine": mcp_servers.stdio_config(),
                              "down": {"transport": "sse", "url": "http://127.0.0.1:1/sse"}})

    with pytest.raises(MCPServerError) as raised:
        await client.get_tools()

    assert str(raised.value).startswith("MCP server 'down' (sse http://127.0.0.1:1/sse) could not be listed: ConnectError")
    assert raised.value.server == "down" and isinstance(raised.value.__cause__, httpx.ConnectError)
    assert client.seen == []


async def test_langchain_tools_call_their_server_and_answer_text(server):
    tools = {tool.name: tool for tool in await LangchainMCPClient({"test": server}).get_tools()}

    assert all(isinstance(tool, BaseTool) for tool in tools.values())
    echo = tools["echo"]
    assert (echo.description, echo.tool_call_schema["properties"]["text"]["type"]) == ("Echo the given text.", "string")
    assert echo.tool_call_schema is echo.tool_call_schema
    assert tools["ping"].description == "MCP tool: ping"
    assert await echo.ainvoke({"text": "hi"}) == "hi"
    assert await tools["two_texts"].ainvoke({}) == "first\nsecond"


async def test_non_text_contents_are_the_tool_message_artifact_as_the_sdk_returns_them(server):
    tools = tools_by_name(await LangchainMCPClient({"test": server}).get_tools())

    captioned = await tools["captioned_image"].ainvoke(as_tool_call("captioned_image", {}))
    only_image = await tools["image_only"].ainvoke(as_tool_call("image_only", {}))
    embedded = await tools["embedded_resources"].ainvoke(as_tool_call("embedded_resources", {}))
    echoed = await tools["echo"].ainvoke(as_tool_call("echo", {"text": "hi"}))

    assert (captioned.content, captioned.status) == ("a pixel", "success")
    (image,) = captioned.artifact
    assert isinstance(image, ImageContent) and image.mimeType == "image/png"
    assert base64.b64decode(image.data) == mcp_test_server.PNG
    assert only_image.content == "" and [type(c) for c in only_image.artifact] == [ImageContent]
    assert embedded.content == ""
    notes, logo = embedded.artifact
    assert (notes.resource.text, base64.b64decode(logo.resource.blob)) == ("the notes", mcp_test_server.LOGO_BYTES)
    assert (echoed.content, echoed.artifact) == ("hi", None)


async def test_failing_tools_answer_the_model_with_their_error_text():
    tools = {tool.name: tool for tool in await LangchainMCPClient({"t": mcp_servers.stdio_config()}).get_tools()}

    failure = await tools["report_failure"].ainvoke(
        {"type": "tool_call", "name": "report_failure", "args": {}, "id": "call_1"})

    assert (failure.content, failure.status) == ("first problem\nsecond problem", "error")
    assert "boom" in await tools["explode"].ainvoke({})


async def test_call_schema_follows_a_changed_description():
    (echo, *_) = await LangchainMCPClient({"t": mcp_servers.stdio_config()}).get_tools()
    first = echo.tool_call_schema
    echo.description = "Repeat."
    assert echo.tool_call_schema["description"] == "Repeat." and first["description"] == "Echo the given text."


def tools_by_name(tools):
    return {tool.name: tool for tool in tools}


def as_tool_call(name, arguments):
    return {"type": "tool_call", "name": name, "args": arguments, "id": "call_1"}


# ---------------------------------------------------------------- time bounds


@pytest.fixture
def silent_port():
    """A port that takes connections and never answers a request."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen()
        yield sock.getsockname()[1]


@pytest.mark.parametrize("client_class", [RecordingClient, LangchainMCPClient])
@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable-http"])
async def test_a_server_that_never_answers_fails_the_listing_at_its_bound(client_class, transport, silent_port):
    settings = {
        "stdio": {"command": sys.executable, "args": ["-c", "import sys; sys.stdin.read()"]},
        "sse": {"url": f"http://127.0.0.1:{silent_port}/sse"},
        "streamable-http": {"url": f"http://127.0.0.1:{silent_port}/mcp"},
    }[transport]

    with pytest.raises(MCPServerError) as raised:
        await client_class({"silent": {"transport": transport, "timeout": 0.5, **settings}}).get_tools()

    assert str(raised.value).endswith(
        "could not be listed: MCPTimeoutError: Timed out after 0.5 s waiting for MCP server 'silent' to list its tools")
    assert raised.value.server == "silent" and isinstance(raised.value.__cause__, MCPTimeoutError)


async def test_a_call_that_never_answers_ends_at_its_bound_and_the_server_still_answers(server):
    client = LangchainMCPClient({"slow": server})
    tools = tools_by_name(await client.get_tools())
    bounded_config = MCPConfiguration.from_settings({**server, "timeout": 0.5})
    hanging = LangchainMCPClient({"slow": bounded_config})._process_tool(MCPTool(name="wait_forever"), bounded_config)

    answer = await hanging.ainvoke(as_tool_call("wait_forever", {}))

    assert (answer.content, answer.status) == (
        "Timed out after 0.5 s waiting for MCP server 'slow' to answer the call of tool 'wait_forever'", "error")
    assert await tools["echo"].ainvoke({"text": "still there"}) == "still there"


# ---------------------------------------------------------------- one session per server and loop


def _exited(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def _wait_until_exited(pids, seconds=30):
    deadline = time.monotonic() + seconds
    while not all(_exited(pid) for pid in pids):
        assert time.monotonic() < deadline, f"servers still running: {[p for p in pids if not _exited(p)]}"
        time.sleep(0.05)


async def _until_logged(caplog, text, seconds=30):
    deadline = time.monotonic() + seconds
    while not any(text in record.getMessage() for record in caplog.records):
        assert time.monotonic() < deadline, f"never logged: {text!r}"
        await asyncio.sleep(0.02)


async def test_every_client_of_one_server_shares_one_session_and_a_killed_server_is_started_again(tmp_path, caplog):
    caplog.set_level("INFO", logger="vesk_tools.mcp.client.shared_session")
    starts = tmp_path / "starts"
    settings = mcp_servers.stdio_config(starts)
    first = tools_by_name(await LangchainMCPClient({"a": settings}).get_tools())
    second = tools_by_name(await LangchainMCPClient({"b": {**settings, "timeout": 30}}).get_tools())

    answers = await asyncio.gather(*(tools["echo"].ainvoke({"text": str(i)})
                                     for i, tools in enumerate([first, second] * 3)))

    assert answers == [str(i) for i in range(6)]
    (pid,) = mcp_servers.started(starts)
    os.kill(pid, signal.SIGKILL)
    # Once the client has seen the server go, the next call starts a new one. (A call sent
    # before that may have reached the dying server and fails; see the fault tests.)
    await _until_logged(caplog, f"The MCP server at {sys.executable} ended its session; the next request opens a "
                                "new one")
    assert await second["echo"].ainvoke({"text": "again"}) == "again"
    assert len(mcp_servers.started(starts)) == 2
    assert await first["two_texts"].ainvoke({}) == "first\nsecond"
    assert len(mcp_servers.started(starts)) == 2


@pytest.mark.parametrize("transport", ["sse", "streamable-http"])
async def test_a_server_restarted_at_its_address_is_reached_on_the_next_call(transport, tmp_path):
    # The servers are stopped and started in a worker thread, so that the client's loop sees
    # the first one go as a running application does.
    port = free_port()
    ledger = tmp_path / "ledger"
    first = mcp_servers.serve_http(transport, port, ledger=ledger)
    settings = await asyncio.to_thread(first.__enter__)
    tools = tools_by_name(await LangchainMCPClient({"restarted": settings}).get_tools())
    assert await tools["record"].ainvoke({"entry": "before"}) == "before"
    await asyncio.to_thread(first.__exit__, None, None, None)
    second = mcp_servers.serve_http(transport, port, ledger=ledger)
    await asyncio.to_thread(second.__enter__)
    try:
        assert await tools["record"].ainvoke({"entry": "after"}) == "after"
    finally:
        await asyncio.to_thread(second.__exit__, None, None, None)
    assert mcp_servers.ledger_entries(ledger) == ["before", "after"]


_ONE_CALL_PER_LOOP = """
import asyncio, sys
from vesk_tools.mcp.client.langchain import LangchainMCPClient

async def call():
    tools = {tool.name: tool for tool in await LangchainMCPClient({"s": SETTINGS}).get_tools()}
    assert await tools["echo"].ainvoke({"text": "x"}) == "x"

asyncio.run(call())
loop = asyncio.new_event_loop()
loop.run_until_complete(call())
loop.close()
loop = asyncio.new_event_loop()  # left open: the process exit closes its session
loop.run_until_complete(call())
"""


def test_each_loop_has_its_own_session_closed_quietly_with_the_loop_or_the_process(tmp_path):
    starts = tmp_path / "starts"
    script = f"SETTINGS = {mcp_servers.stdio_config(starts)!r}\n" + _ONE_CALL_PER_LOOP

    run = subprocess.run([sys.executable, "-W", "default", "-c", script], capture_output=True, text=True,
                         timeout=scaled(120))

    assert run.returncode == 0, run.stderr
    pids = mcp_servers.started(starts)
    assert len(pids) == 3
    _wait_until_exited(pids)
    for complaint in ("Traceback", "Exception ignored", "Task was destroyed", "never retrieved", "unclosed transport",
                      "Event loop is closed"):
        assert complaint not in run.stderr


def test_three_runs_over_streamable_http_leave_at_most_one_session_error_in_the_server_log(tmp_path):
    async def one_run(settings, text):
        tools = tools_by_name(await LangchainMCPClient({"s": settings}).get_tools())
        assert await tools["echo"].ainvoke({"text": text}) == text

    log_path = tmp_path / "server.log"
    with open(log_path, "w") as log, mcp_servers.serve_http("streamable-http", log=log) as settings:
        for text in ("one", "two", "three"):
            asyncio.run(one_run(settings, text))

    assert log_path.read_text().count("Traceback") <= 1
