"""The LangChain MCP client: one LangChain tool per tool of the configured MCP servers.

Listings and tool calls go through the running loop's shared session to each server (see
``shared_session``), which every client made for the same server on that loop uses, so a stdio
server is started once per loop rather than once per request. Each request is bounded by its
server's ``timeout``; a call that runs out of time answers the model with the time-out's text,
as an error. A call is never sent twice once it may have reached its server: when the
connection breaks after it was sent, it fails with ``MCPOutcomeUnknownError``.

As LangChain's own MCP adapters do, a tool answers with content and artifact: the model reads
the texts of the result, and its other contents (images, audio, embedded resources, resource
links) are the tool message's artifact, as the MCP SDK returns them.
"""

from __future__ import annotations

import json
from collections.abc import Awaitable, Callable
from typing import Any

from langchain_core.tools import BaseTool, StructuredTool, ToolException
from mcp import ClientSession, types
from pydantic import PrivateAttr

from vesk_tools.mcp.client.bound import MCPTimeoutError, T, within_timeout
from vesk_tools.mcp.client.client import MCPClient, MCPOutcomeUnknownError
from vesk_tools.mcp.client.config import MCPConfiguration
from vesk_tools.mcp.client.resource import MCPResource
from vesk_tools.mcp.client.shared_session import SessionLost, request_on_shared_session
from vesk_tools.mcp.client.tool import MCPTool

_EMPTY_SCHEMA: dict[str, Any] = {"type": "object", "properties": {}}


class MCPStructuredTool(StructuredTool):
    """A LangChain tool that calls one tool of an MCP server.

    Its argument schema is the MCP tool's JSON schema; the call schema handed to models is
    computed once per name, description and argument schema rather than at every binding.
    """

    _call_schema: tuple[Any, ...] | None = PrivateAttr(default=None)

    @property
    def tool_call_schema(self) -> Any:
        cached = self._call_schema
        if (cached is None or cached[2] is not self.args_schema or cached[0] != self.name
                or cached[1] != self.description):
            cached = (self.name, self.description, self.args_schema, super().tool_call_schema)
            self._call_schema = cached
        return cached[3]


class LangchainMCPClient(MCPClient):
    """Turns the tools of the servers of an MCP configuration into LangChain tools.

    ``await LangchainMCPClient(mcp_config).get_tools()`` lists every server's tools in server order;
    a server that cannot be reached fails the whole listing with ``MCPServerError``.
    """

    async def _request(self, server: str, config: MCPConfiguration, waiting_for: str,
                       request: Callable[[ClientSession], Awaitable[T]], idempotent: bool = False) -> T:
        try:
            return await within_timeout(request_on_shared_session(config, request, idempotent=idempotent), config,
                                        server, waiting_for)
        except SessionLost as error:
            raise MCPOutcomeUnknownError(
                f"The connection to MCP server '{server}' broke before it could {waiting_for}; the outcome is "
                f"unknown, it may have been carried out ({error})", server) from error

    def _process_tool(self, tool: MCPTool, config: MCPConfiguration) -> BaseTool:
        name = tool.name
        server = self._server_name(config)

        async def call_mcp_tool(**arguments: Any) -> tuple[str, list[Any] | None]:
            try:
                result = await self._request(server, config, f"answer the call of tool '{name}'",
                                             lambda session: session.call_tool(name, arguments))
            except MCPTimeoutError as error:
                raise ToolException(str(error)) from error
            return _tool_output(result)

        return MCPStructuredTool(
            name=name,
            description=tool.description or f"MCP tool: {name}",
            args_schema=tool.input_schema or dict(_EMPTY_SCHEMA),
            coroutine=call_mcp_tool,
            response_format="content_and_artifact",
            # A tool that reports an error answers the model with the error's text.
            handle_tool_error=True,
        )

    async def _process_resource(self, resource: MCPResource, config: MCPConfiguration) -> MCPResource:
        return resource


def _tool_output(result: types.CallToolResult) -> tuple[str, list[Any] | None]:
    """The content and artifact of a tool result: its texts, one per line, and its other
    contents (None when there are none); an error result raises ToolException."""
    texts = [content.text for content in result.content if isinstance(content, types.TextContent)]
    others = [content for content in result.content if not isinstance(content, types.TextContent)]
    text = "\n".join(texts)
    if result.isError:
        raise ToolException(text or "MCP tool reported an error")
    if not result.content and result.structuredContent is not None:
        text = json.dumps(result.structuredContent)
    return text, others or None
