"""The connection settings of one MCP server."""

from collections.abc import Mapping
from typing import Any, Literal

from pydantic import BaseModel, Field, PositiveFloat, model_validator

# Seconds one request to a server may take, opening its session included.
DEFAULT_TIMEOUT = 60.0


class MCPConfiguration(BaseModel):
    """How to reach one MCP server.

    Either a local server started as a program (``transport`` "stdio", ``command`` and
    ``args``) or a server listening at ``url`` (``transport`` "sse" or "streamable-http").
    ``timeout`` bounds each listing and each call, in seconds (60 by default; None for no
    bound). Other keys of a settings dictionary are ignored.
    """

    transport: Literal["stdio", "sse", "streamable-http"]
    url: str | None = None
    command: str | None = None
    args: list[str] = Field(default_factory=list)
    timeout: PositiveFloat | None = DEFAULT_TIMEOUT

    @model_validator(mode="after")
    def _check_endpoint(self) -> "MCPConfiguration":
        # A configuration that could never connect is refused when it is made,
        # not when the first session is opened.
        if self.transport == "stdio":
            if not self.command:
                raise ValueError("an MCP server with transport 'stdio' needs a 'command'")
        elif not self.url:
            raise ValueError(f"an MCP server with transport '{self.transport}' needs a 'url'")
        return self

    def endpoint(self) -> tuple[Any, ...]:
        """What identifies the server itself: configurations that differ only in their
        time bound reach the same server."""
        return (self.transport, self.url, self.command, tuple(self.args))

    @classmethod
    def from_settings(cls, settings: "MCPConfiguration | Mapping[str, Any]") -> "MCPConfiguration":
        """The configuration itself, or one validated from a settings dictionary."""
        if isinstance(settings, cls):
            return settings
        if not isinstance(settings, Mapping):
            raise TypeError(f"MCP server settings must be a mapping, not {type(settings).__name__}")
        return cls.model_validate(dict(settings))
