"""The record of one resource that an MCP server lists."""

from typing import Annotated

from mcp import types
from pydantic import AnyUrl, BaseModel, UrlConstraints


class MCPResource(BaseModel):
    """A resource of an MCP server, as listed (its contents are read separately)."""

    # As the MCP SDK types it: URIs such as file:///path have no host.
    uri: Annotated[AnyUrl, UrlConstraints(host_required=False)]
    name: str
    description: str | None = None
    mime_type: str | None = None
    annotations: types.Annotations | None = None

    @classmethod
    def from_mcp(cls, resource: types.Resource) -> "MCPResource":
        return cls(
            uri=resource.uri,
            name=resource.name,
            description=resource.description,
            mime_type=resource.mimeType,
            annotations=resource.annotations,
        )
