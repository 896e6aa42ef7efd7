"""MCP clients: the base that lists the tools and resources of configured servers, its sessions and
their time bound."""

from vesk_tools.mcp.client.bound import MCPTimeoutError, within_timeout
from vesk_tools.mcp.client.client import MCPClient, MCPOutcomeUnknownError, MCPServerError
from vesk_tools.mcp.client.config import MCPConfiguration
from vesk_tools.mcp.client.resource import MCPResource
from vesk_tools.mcp.client.session import create_session
from vesk_tools.mcp.client.tool import MCPTool

__all__ = ["MCPClient", "MCPOutcomeUnknownError", "MCPServerError", "MCPTimeoutError", "MCPConfiguration",
           "MCPResource", "MCPTool", "create_session", "within_timeout"]
