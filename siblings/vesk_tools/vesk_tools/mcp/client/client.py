"""The MCP client base: lists the tools and resources of the configured servers."""

from abc import ABC, abstractmethod
from collections.abc import Awaitable, Callable, Mapping
from typing import Any

from mcp import ClientSession
from mcp.types import PaginatedRequestParams
from pydantic import ValidationError

from vesk_tools.mcp.client.bound import T, within_timeout
from vesk_tools.mcp.client.config import MCPConfiguration
from vesk_tools.mcp.client.resource import MCPResource
from vesk_tools.mcp.client.session import create_session
from vesk_tools.mcp.client.tool import MCPTool


class MCPClient(ABC):
    """Reaches the MCP servers of a configuration and hands each listed tool and resource,
    with the configuration of its server, to a hook that turns it into what a framework uses.

    ``servers`` maps a server name to its settings (a dictionary or an ``MCPConfiguration``).
    Every request, listings included, is bounded by its server's ``timeout`` and made by
    ``_request``, which here opens a session of its own and closes it before returning.
    """

    def __init__(self, servers: Mapping[str, MCPConfiguration | Mapping[str, Any]]) -> None:
        if not isinstance(servers, Mapping):
            raise TypeError(f"the MCP configuration must map server names to settings, not {type(servers).__name__}")
        self.servers: dict[str, MCPConfiguration] = {}
        for name, settings in servers.items():
            try:
                self.servers[name] = MCPConfiguration.from_settings(settings)
            except ValidationError as error:
                raise ValueError(f"invalid configuration of MCP server '{name}': {_without_values(error)}") from None
            except (TypeError, ValueError) as error:
                raise ValueError(f"invalid configuration of MCP server '{name}': {error}") from error

    async def get_tools(self) -> list[Any]:
        """The tools of every server, in server order, each made by ``_process_tool``.

        Every server is listed before any tool is made: a server that cannot be reached or
        listed fails the whole call with ``MCPServerError``.
        """
        listings = [(config, await self._list_server(name, config, "tools")) for name, config in self.servers.items()]
        return [self._process_tool(MCPTool.from_mcp(tool), config) for config, listed in listings for tool in listed]

    async def get_resources(self) -> list[Any]:
        """The resources of every server, in server order, each made by ``_process_resource``."""
        resources: list[Any] = []
        for name, config in self.servers.items():
            listed = await self._list_server(name, config, "resources")
            for resource in listed:
                resources.append(await self._process_resource(MCPResource.from_mcp(resource), config))
        return resources

    async def _request(self, server: str, config: MCPConfiguration, waiting_for: str,
                       request: Callable[[ClientSession], Awaitable[T]], idempotent: bool = False) -> T:
        """``request(session)`` on an initialised session to the server named ``server``, within
        its time bound (``waiting_for`` says what the request awaits, for the messages).

        ``idempotent`` says that the request may be sent twice without harm (a listing); any
        other request is never sent again once it may have reached the server.
        """
        return await within_timeout(_in_own_session(config, request), config, server, waiting_for)

    def _server_name(self, config: MCPConfiguration) -> str:
        """The name under which ``config`` is configured, else its address (for messages)."""
        for name, candidate in self.servers.items():
            if candidate is config:
                return name
        for name, candidate in self.servers.items():
            if candidate == config:
                return name
        return config.command if config.transport == "stdio" else config.url

    async def _list_server(self, name: str, config: MCPConfiguration, field: str) -> list[Any]:
        """Every tool or resource ("tools" or "resources") that one server lists."""
        try:
            return await self._request(name, config, f"list its {field}",
                                       lambda session: _list_all(getattr(session, f"list_{field}"), field),
                                       idempotent=True)
        except Exception as error:
            raise MCPServerError(name, config, error) from error

    @abstractmethod
    def _process_tool(self, tool: MCPTool, config: MCPConfiguration) -> Any:
        """Turn one listed tool of the server of ``config`` into the framework's tool."""

    @abstractmethod
    async def _process_resource(self, resource: MCPResource, config: MCPConfiguration) -> Any:
        """Turn one listed resource of the server of ``config`` into the framework's record."""


class MCPServerError(ConnectionError):
    """An MCP server could not be reached or listed; ``server`` is its name in the configuration."""

    def __init__(self, server: str, config: MCPConfiguration, error: BaseException) -> None:
        where = config.command if config.transport == "stdio" else config.url
        super().__init__(
            f"MCP server '{server}' ({config.transport} {where}) could not be listed: {type(error).__name__}: {error}"
        )
        self.server = server


def _without_values(error: ValidationError) -> str:
    # The validator's own text shows the settings given, and their "env" may hold secrets.
    problems = error.errors(include_input=False, include_url=False)
    return "; ".join(f"{'.'.join(map(str, problem['loc'])) or 'settings'}: "
                     f"{problem['msg'].removeprefix('Value error, ')}" for problem in problems)


class MCPOutcomeUnknownError(ConnectionError):
    """The connection to an MCP server broke after a request was sent and before its answer
    came: the server may have carried it out. ``server`` is the server's name."""

    def __init__(self, message: str, server: str) -> None:
        super().__init__(message)
        self.server = server


async def _in_own_session(config: MCPConfiguration, request: Callable[[ClientSession], Awaitable[T]]) -> T:
    async with create_session(config) as session:
        await session.initialize()
        return await request(session)


async def _list_all(list_page: Any, field: str) -> list[Any]:
    """Every item of a paginated list request, following the server's cursors."""
    items: list[Any] = []
    cursor: str | None = None
    while True:
        page = await list_page(params=None if cursor is None else PaginatedRequestParams(cursor=cursor))
        items.extend(getattr(page, field))
        cursor = page.nextCursor
        if not cursor:
            return items

