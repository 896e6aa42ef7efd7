from google.adk.tools.function_tool import FunctionTool
from mcp.types import EmbeddedResource, ImageContent
from typing import Any, ClassVar
from typing_extensions import TypeAlias
from vesk_tools.mcp.client.client import MCPClient
from vesk_tools.mcp.client.config import MCPConfiguration
from vesk_tools.mcp.client.resource import MCPResource
from vesk_tools.mcp.client.tool import MCPTool

NonTextContent: TypeAlias = ImageContent | EmbeddedResource

class GoogleADKMCPClient(MCPClient):
    """MCP client for Google ADK agents: the tools of the configured MCP servers become ADK function tools and their resources become records whose content is read on demand."""
    RESOURCE_FETCH_TIMEOUT: ClassVar[int]

    def _process_tool(self, tool: MCPTool, config: MCPConfiguration) -> FunctionTool:
        """Wrap one MCP tool as an ADK function tool that calls it on its server."""

    async def _process_resource(self, resource: MCPResource, config: MCPConfiguration) -> dict[str, Any]:
        """Describe one MCP resource for the ADK; its content is read when awaited."""
