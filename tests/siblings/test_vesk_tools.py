"""The vesk_tools stand-in: MCP server configurations, sessions, the MCP client base and the LangChain client."""

import pathlib
import sys
import types as pytypes

import httpx
import pytest
from mcp import ClientSession
from mcp.types import Annotations, PaginatedRequestParams
from pydantic import AnyUrl, ValidationError

from langchain_core.tools import BaseTool

from vesk_tools.mcp.client import MCPClient, MCPConfiguration, MCPResource, MCPServerError, MCPTool, create_session
from vesk_tools.mcp.client.langchain import LangchainMCPClient
from vesk_tools.mcp.client.client import _list_all

_MCP_TESTS = str(pathlib.Path(__file__).resolve().parents[1] / "mcp")
if _MCP_TESTS not in sys.path:
    sys.path.insert(0, _MCP_TESTS)

import mcp_servers  # noqa: E402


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
        {"transport": "streamable-http", "url": "http://127.0.0.1:8000/mcp", "headers": {"ignored": "yes"}},
    ],
)
def test_configuration_accepts_each_transport(settings):
    config = MCPConfiguration.from_settings(settings)

    assert config.transport == settings["transport"]
    assert (config.url, config.command, config.args) == (
        settings.get("url"), settings.get("command"), settings.get("args", []))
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
    ],
)
def test_configuration_refuses_settings_that_cannot_connect(settings, complaint):
    with pytest.raises(ValidationError, match=complaint):
        MCPConfiguration.from_settings(settings)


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
             "explode", "wait_forever"]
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
    assert await tools["captioned_image"].ainvoke({}) == "a pixel\n[image: image/png]"
    assert await tools["embedded_resources"].ainvoke({}) == (
        "the notes\n[resource: file:///logo.bin (application/octet-stream)]")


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
