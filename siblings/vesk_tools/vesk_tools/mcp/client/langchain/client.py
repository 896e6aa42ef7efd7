"""The LangChain MCP client: one LangChain tool per tool of the configured MCP servers.

Every tool call opens its own session to the tool's server, initialises it, calls the tool and
closes the session before the result is converted, so a server that was restarted between two
calls is simply reached again, and concurrent calls never share a session.
"""

from __future__ import annotations

import json
from typing import Any

from langchain_core.tools import BaseTool, StructuredTool, ToolException
from mcp import types
from pydantic import PrivateAttr

from vesk_tools.mcp.client.client import MCPClient
from vesk_tools.mcp.client.config import MCPConfiguration
from vesk_tools.mcp.client.resource import MCPResource
from vesk_tools.mcp.client.session import create_session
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

    def _process_tool(self, tool: MCPTool, config: MCPConfiguration) -> BaseTool:
        name = tool.name

        async def call_mcp_tool(**arguments: Any) -> str:
            async with create_session(config) as session:
                await session.initialize()
                result = await session.call_tool(name, arguments)
            return _tool_output(result)

        return MCPStructuredTool(
            name=name,
            description=tool.description or f"MCP tool: {name}",
            args_schema=tool.input_schema or dict(_EMPTY_SCHEMA),
            coroutine=call_mcp_tool,
            # A tool that reports an error answers the model with the error's text.
            handle_tool_error=True,
        )

    async def _process_resource(self, resource: MCPResource, config: MCPConfiguration) -> MCPResource:
        return resource


def _tool_output(result: types.CallToolResult) -> str:
    """The text of a tool result: its parts, one per line; an error result raises ToolException."""
    text = "\n".join(_content_text(content) for content in result.content)
    if result.isError:
        raise ToolException(text or "MCP tool reported an error")
    if not result.content and result.structuredContent is not None:
        return json.dumps(result.structuredContent)
    return text


def _content_text(content: Any) -> str:
    if isinstance(content, types.TextContent):
        return content.text
    if isinstance(content, types.ImageContent):
        return f"[image: {content.mimeType}]"
    if isinstance(content, types.AudioContent):
        return f"[audio: {content.mimeType}]"
    if isinstance(content, types.EmbeddedResource):
        inner = content.resource
        if isinstance(inner, types.TextResourceContents):
            return inner.text
        return f"[resource: {inner.uri} ({inner.mimeType or 'binary'})]"
    if isinstance(content, types.ResourceLink):
        return f"[resource: {content.uri}]"
    return str(content)
