"""The LangChain MCP client: the tools of MCP servers as LangChain tools."""

from vesk_tools.mcp.client.langchain.client import LangchainMCPClient, MCPStructuredTool

__all__ = ["LangchainMCPClient", "MCPStructuredTool"]
