"""The connection settings of one MCP server."""

import math
from collections.abc import Mapping
from pathlib import Path
from typing import Any, Literal

from pydantic import BaseModel, ConfigDict, Field, field_validator, model_validator

# Seconds one request to a server may take, opening its session included.
DEFAULT_TIMEOUT = 60.0

# The keys that only one kind of transport reads.
_STDIO_KEYS = ("command", "args", "env", "cwd")
_HTTP_KEYS = ("url",)


class MCPConfiguration(BaseModel):
    """How to reach one MCP server.

    Either a local server started as a program (``transport`` "stdio", ``command`` and
    ``args``, and optionally the ``env`` entries it is started with, on top of the MCP
    SDK's default environment, and its working directory ``cwd``) or a server listening at
    ``url`` (``transport`` "sse" or "streamable-http"). ``timeout`` bounds each listing and
    each call, in seconds (60 by default; None for no bound). ``api_key`` is taken only empty
    (as configurations written for other clients carry it): this client sends no credentials,
    and a key that would never reach its server is refused rather than dropped. A key of no
    such setting is refused, so a misspelt one is not silently ignored.
    """

    model_config = ConfigDict(extra="forbid")

    transport: Literal["stdio", "sse", "streamable-http"]
    url: str | None = None
    command: str | None = None
    args: list[str] = Field(default_factory=list)
    # Not shown in the configuration's repr: its values are often the server's keys.
    env: dict[str, str] | None = Field(default=None, repr=False)
    cwd: str | Path | None = None
    timeout: float | None = DEFAULT_TIMEOUT
    api_key: str | None = None

    @model_validator(mode="before")
    @classmethod
    def _check_keys(cls, settings: Any) -> Any:
        # Named here, with the keys there are, rather than in the validator's own words.
        if isinstance(settings, Mapping):
            unknown = [key for key in settings if key not in cls.model_fields]
            if unknown:
                raise ValueError(
                    f"unknown key{'s' if len(unknown) > 1 else ''} {', '.join(repr(key) for key in unknown)}; "
                    f"an MCP server's configuration takes {', '.join(repr(key) for key in cls.model_fields)}")
            stdio = settings.get("transport") == "stdio"
            foreign = [key for key in (_HTTP_KEYS if stdio else _STDIO_KEYS) if key in settings]
            if foreign and settings.get("transport") in ("stdio", "sse", "streamable-http"):
                raise ValueError(f"key {foreign[0]!r} does not apply to transport {settings['transport']!r}")
        return settings

    @field_validator("timeout", mode="before")
    @classmethod
    def _check_timeout(cls, timeout: Any) -> Any:
        # Text and booleans are refused rather than read as numbers ("5", True as one second).
        if timeout is None:
            return None
        if (isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or math.isnan(timeout)
                or timeout <= 0):
            raise ValueError(f"'timeout' takes a positive number of seconds or None, not {timeout!r}")
        return float(timeout)

    @field_validator("api_key")
    @classmethod
    def _check_api_key(cls, api_key: str | None) -> str | None:
        if api_key:
            raise ValueError("'api_key' must be empty or None: the MCP client sends no credentials to its servers, "
                             "so the key would never reach the server")
        return api_key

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
        env = None if self.env is None else tuple(sorted(self.env.items()))
        return (self.transport, self.url, self.command, tuple(self.args), env, self.cwd)

    @classmethod
    def from_settings(cls, settings: "MCPConfiguration | Mapping[str, Any]") -> "MCPConfiguration":
        """The configuration itself, or one validated from a settings dictionary."""
        if isinstance(settings, cls):
            return settings
        if not isinstance(settings, Mapping):
            raise TypeError(f"MCP server settings must be a mapping, not {type(settings).__name__}")
        return cls.model_validate(dict(settings))
