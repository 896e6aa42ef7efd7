"""The record of one tool that an MCP server lists."""

from typing import Any

from mcp import types
from pydantic import BaseModel, Field


class MCPTool(BaseModel):
    """A tool of an MCP server: its name, description and the JSON schema of its arguments."""

    name: str
    description: str | None = None
    input_schema: dict[str, Any] = Field(default_factory=dict)

    @classmethod
    def from_mcp(cls, tool: types.Tool) -> "MCPTool":
        return cls(name=tool.name, description=tool.description, input_schema=tool.inputSchema)
