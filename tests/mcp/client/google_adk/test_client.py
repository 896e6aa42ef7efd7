"""GoogleADKMCPClient: MCP tools as ADK function tools, each call in a session of its own."""

import asyncio
import base64
import inspect
import typing

import httpx
import pytest
from google.adk.tools import FunctionTool
from mcp.types import CallToolResult
from vesk_tools.mcp.client import MCPClient, MCPConfiguration, MCPTimeoutError, MCPTool, create_session

from vesk_agents.mcp.client.google_adk import GoogleADKMCPClient

import mcp_servers
from bounds import scaled
from mcp_test_server import PNG

PNG_TEXT = base64.b64encode(PNG).decode()


class RecordingClient(GoogleADKMCPClient):
    """Notes in the spy's events when a call result is converted."""

    events: list

    def _convert_call_tool_result(self, call_tool_result: CallToolResult):
        self.events.append(("convert",))
        return super()._convert_call_tool_result(call_tool_result)


def tools_by_name(tools):
    return {tool.name: tool for tool in tools}


async def call(tool: FunctionTool, **arguments):
    """Call the tool as the ADK does when the model calls it."""
    return await tool.run_async(args=arguments, tool_context=None)


@pytest.fixture
async def stdio_tools(stdio_server):
    return tools_by_name(await GoogleADKMCPClient({"test": stdio_server}).get_tools())


def test_class_is_the_adk_flavour_of_the_mcp_client_base():
    assert issubclass(GoogleADKMCPClient, MCPClient)
    assert GoogleADKMCPClient.RESOURCE_FETCH_TIMEOUT == 10
    assert "__init__" not in GoogleADKMCPClient.__dict__


async def test_get_tools_lists_every_server_tool_as_function_tool_in_order(stdio_server):
    tools = await GoogleADKMCPClient({"test": stdio_server}).get_tools()

    assert isinstance(tools, list)
    assert all(isinstance(tool, FunctionTool) for tool in tools)
    assert [tool.name for tool in tools] == [
        "echo", "ping", "two_texts", "captioned_image", "image_only", "embedded_resources", "report_failure",
        "explode", "wait_forever", "record", "record_and_hold", "record_and_crash", "environment",
        "record_until_released", "record_with_held_answer", "session_number",
    ]
    described = tools_by_name(tools)
    assert described["echo"].description == "Echo the given text."
    # FastMCP lists the empty description as it was given.
    assert described["ping"].description == "MCP tool: ping"


@pytest.mark.parametrize(
    ("description", "doc"),
    [
        ("Adds two numbers.", "Adds two numbers."),
        ("  spaced  ", "  spaced  "),
        ("", "MCP tool: my-tool.v2"),
        (None, "MCP tool: my-tool.v2"),
    ],
)
def test_process_tool_names_and_documents_the_function(description, doc):
    # The configuration names a program that does not exist: wrapping contacts no server.
    config = MCPConfiguration(transport="stdio", command="/nonexistent/server")
    client = GoogleADKMCPClient({"absent": config})

    tool = client._process_tool(MCPTool(name="my-tool.v2", description=description), config)

    assert isinstance(tool, FunctionTool)
    assert (tool.name, tool.description) == ("my-tool.v2", doc)
    assert (tool.func.__name__, tool.func.__doc__) == ("my-tool.v2", doc)


def test_tool_function_takes_only_keyword_arguments_as_one_mapping():
    config = MCPConfiguration(transport="stdio", command="/nonexistent/server")
    func = GoogleADKMCPClient({})._process_tool(MCPTool(name="t", description="d"), config).func

    assert inspect.iscoroutinefunction(func)
    parameters = list(inspect.signature(func).parameters.values())
    assert [(p.name, p.kind) for p in parameters] == [("arguments", inspect.Parameter.VAR_KEYWORD)]
    hints = typing.get_type_hints(func)
    assert hints == {"arguments": dict[str, typing.Any], "return": dict[str, typing.Any]}
    with pytest.raises(TypeError):
        func({"text": "positional"})


def test_function_tool_declares_no_parameters_to_the_model():
    config = MCPConfiguration(transport="stdio", command="/nonexistent/server")
    tool = GoogleADKMCPClient({})._process_tool(MCPTool(name="echo", description="Echo."), config)

    declaration = tool._get_declaration()

    assert (declaration.name, declaration.description, declaration.parameters) == ("echo", "Echo.", None)


@pytest.mark.parametrize(
    ("name", "arguments", "expected"),
    [
        ("echo", {"text": "hi"}, {"status": "success", "result": "hi"}),
        ("ping", {}, {"status": "success", "result": "pong"}),
        ("two_texts", {}, {"status": "success", "result": ["first", "second"]}),
        (
            "captioned_image",
            {},
            {
                "status": "success",
                "result": "a pixel",
                "artifacts": [{"type": "image", "data": PNG_TEXT, "mime_type": "image/png"}],
            },
        ),
        (
            "image_only",
            {},
            {
                "status": "success",
                "result": "Tool executed successfully",
                "artifacts": [{"type": "image", "data": PNG_TEXT, "mime_type": "image/png"}],
            },
        ),
        (
            "embedded_resources",
            {},
            {
                "status": "success",
                "result": "Tool executed successfully",
                "artifacts": [
                    {"type": "resource", "uri": "file:///notes.txt", "text": "the notes"},
                    {"type": "resource", "uri": "file:///logo.bin", "text": None},
                ],
            },
        ),
    ],
)
async def test_call_returns_the_adk_tool_result_dictionary(stdio_tools, name, arguments, expected):
    result = await call(stdio_tools[name], **arguments)

    assert result == expected
    assert list(result) == list(expected)
    for artifact, wanted in zip(result.get("artifacts", []), expected.get("artifacts", [])):
        assert list(artifact) == list(wanted)


@pytest.mark.parametrize(
    ("name", "message"),
    [
        ("report_failure", "MCP tool execution failed: first problem second problem"),
        ("explode", "MCP tool execution failed: Error executing tool explode: boom"),
    ],
)
async def test_error_result_raises_runtime_error_after_the_session_closed(stdio_server, spy, name, message):
    client = RecordingClient({"test": stdio_server})
    client.events = spy.events
    tool = tools_by_name(await client.get_tools())[name]

    with pytest.raises(RuntimeError) as raised:
        await call(tool)

    assert str(raised.value) == message
    assert spy.events == [("open", 1), ("initialize", 1), ("call_tool", 1, name, {}), ("close", 1), ("convert",)]


async def test_arguments_reach_the_server_unchanged_and_each_call_has_its_own_session(stdio_server, spy):
    client = RecordingClient({"test": stdio_server})
    client.events = spy.events
    tools = tools_by_name(await client.get_tools())

    assert await tools["ping"].func() == {"status": "success", "result": "pong"}
    assert await call(tools["echo"], text="hello") == {"status": "success", "result": "hello"}
    assert await call(tools["echo"], text="again") == {"status": "success", "result": "again"}

    assert spy.events == [
        ("open", 1), ("initialize", 1), ("call_tool", 1, "ping", {}), ("close", 1), ("convert",),
        ("open", 2), ("initialize", 2), ("call_tool", 2, "echo", {"text": "hello"}), ("close", 2), ("convert",),
        ("open", 3), ("initialize", 3), ("call_tool", 3, "echo", {"text": "again"}), ("close", 3), ("convert",),
    ]


async def test_failure_during_the_call_closes_the_session_and_passes_unchanged(stdio_tools, spy):
    spy.failure = LookupError("lost on the way")

    with pytest.raises(LookupError) as raised:
        await call(stdio_tools["echo"], text="hi")

    assert raised.value is spy.failure
    assert spy.events == [("open", 1), ("initialize", 1), ("call_tool", 1, "echo", {"text": "hi"}), ("close", 1)]


async def test_cancelled_call_closes_its_session(stdio_tools, spy):
    task = asyncio.ensure_future(call(stdio_tools["wait_forever"]))
    while ("call_tool", 1, "wait_forever", {}) not in spy.events:
        await asyncio.sleep(0.01)

    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task

    assert spy.events[-1] == ("close", 1)


async def test_a_call_that_never_answers_raises_the_time_out_and_the_server_still_answers(http_server, spy):
    config = MCPConfiguration.model_validate({**http_server, "timeout": 0.5})
    client = GoogleADKMCPClient({"slow": config})

    with pytest.raises(MCPTimeoutError, match=r"^Timed out after 0\.5 s waiting for MCP server 'slow' to answer the "
                                              r"call of tool 'wait_forever'$"):
        await call(client._process_tool(MCPTool(name="wait_forever"), config))

    assert spy.events[-1] == ("close", 1)
    plain = MCPConfiguration.model_validate(http_server)
    echo = GoogleADKMCPClient({"slow": plain})._process_tool(MCPTool(name="echo"), plain)
    assert await call(echo, text="still there") == {"status": "success", "result": "still there"}


async def test_overlapping_calls_use_separate_sessions(stdio_server, spy):
    tools = tools_by_name(await GoogleADKMCPClient({"test": stdio_server}).get_tools())

    results = await asyncio.gather(call(tools["echo"], text="one"), call(tools["two_texts"]))

    assert results == [{"status": "success", "result": "one"}, {"status": "success", "result": ["first", "second"]}]
    assert spy.opened == 2
    assert sorted(event for event in spy.events if event[0] == "close") == [("close", 1), ("close", 2)]


@pytest.mark.parametrize(
    ("settings", "error"),
    [
        ({"transport": "stdio", "command": "/nonexistent/mcp-server", "args": []}, FileNotFoundError),
        ({"transport": "streamable-http", "url": "http://127.0.0.1:1/mcp"}, httpx.ConnectError),
    ],
    ids=["missing-program", "closed-port"],
)
async def test_unreachable_server_raises_the_failure_of_opening_the_session(settings, error):
    # Over HTTP nothing is sent before the session is initialised.
    with pytest.raises(error) as direct:
        async with create_session(settings) as session:
            await session.initialize()
    config = MCPConfiguration.model_validate(settings)
    tool = GoogleADKMCPClient({"down": config})._process_tool(MCPTool(name="echo"), config)

    with pytest.raises(error) as through_tool:
        await call(tool, text="hi")

    assert str(through_tool.value) == str(direct.value)


async def test_tools_of_several_servers_keep_server_order_and_call_their_own_server(stdio_server, http_server, spy):
    client = GoogleADKMCPClient({"local": stdio_server, "remote": http_server})
    tools = await client.get_tools()

    half = len(tools) // 2
    assert [tool.name for tool in tools[:half]] == [tool.name for tool in tools[half:]]
    assert await call(tools_by_name(tools[half:])["echo"], text="x") == {"status": "success", "result": "x"}
    assert await call(tools_by_name(tools[:half])["echo"], text="y") == {"status": "success", "result": "y"}
    assert spy.configs == [client.servers["remote"], client.servers["local"]]


async def test_tools_over_http_transports(http_server):
    tools = tools_by_name(await GoogleADKMCPClient({"remote": http_server}).get_tools())

    assert await call(tools["echo"], text="over the network") == {"status": "success", "result": "over the network"}
    assert (await call(tools["captioned_image"]))["artifacts"][0]["mime_type"] == "image/png"


@pytest.mark.parametrize("transport", ["sse", "streamable-http"])
async def test_a_call_that_runs_out_of_time_is_cancelled_on_its_server(transport, tmp_path):
    ledger = tmp_path / "ledger"
    with mcp_servers.serve_http(transport, ledger=ledger) as settings:
        # The bound covers opening the call's own session too.
        config = MCPConfiguration.model_validate({**settings, "timeout": 5})
        waiting = GoogleADKMCPClient({"slow": config})._process_tool(MCPTool(name="wait_forever"), config)

        with pytest.raises(MCPTimeoutError):
            await call(waiting)

        await asyncio.to_thread(mcp_servers.wait_for_entry, ledger, "wait_forever cancelled")


async def cancel_a_lone_call(tools, ledger):
    """Cancel a call of `record_until_released` once its server runs it, and wait until the
    server has stopped it."""
    running = asyncio.ensure_future(call(tools["record_until_released"], entry="adk"))
    await asyncio.to_thread(mcp_servers.wait_for_entry, ledger, "adk")

    running.cancel()
    with pytest.raises(asyncio.CancelledError):
        await running

    await asyncio.to_thread(mcp_servers.wait_for_entry, ledger, "adk cancelled")


@pytest.mark.parametrize("transport", ["sse", "streamable-http"])
async def test_a_call_whose_caller_is_cancelled_is_stopped_on_its_server(transport, tmp_path):
    ledger = tmp_path / "ledger"
    with mcp_servers.serve_http(transport, ledger=ledger) as settings:
        tools = tools_by_name(await GoogleADKMCPClient({"s": settings}).get_tools())
        await cancel_a_lone_call(tools, ledger)


@pytest.mark.parametrize("transport", ["stdio", "streamable-http"])
async def test_after_a_cancelled_call_the_next_runs_once_on_a_server_that_does_not_answer_pings(transport, tmp_path):
    # Each call has a session of its own, which no cancellation notice precedes: none waits for a ping.
    ledger = tmp_path / "ledger"
    with mcp_servers.serve(transport, ledger, hold_pings=True) as settings:
        tools = tools_by_name(await GoogleADKMCPClient({"s": {**settings, "timeout": scaled(30)}}).get_tools())
        await cancel_a_lone_call(tools, ledger)

        assert await call(tools["record"], entry="next") == {"status": "success", "result": "next"}
    assert mcp_servers.ledger_entries(ledger) == ["adk", "adk cancelled", "next"]


async def test_a_stdio_server_gets_the_configured_environment_and_directory(tmp_path):
    settings = {**mcp_servers.stdio_config(), "env": {"VESK_TEST_KEY": "the key"}, "cwd": str(tmp_path)}
    tools = tools_by_name(await GoogleADKMCPClient({"test": settings}).get_tools())

    assert await call(tools["environment"], name="VESK_TEST_KEY") == {
        "status": "success", "result": ["the key", str(tmp_path)]}
