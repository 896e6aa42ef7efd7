"""Connector that sends messages to remote agents over the A2A protocol."""

from a2a.types import AgentCard
from collections.abc import AsyncGenerator
from logging import Logger
from pydantic.main import BaseModel
from typing import Any, ClassVar

logger: Logger

class ArtifactInfo(BaseModel):
    """Information about one artifact of a remote agent's reply."""
    artifact_id: str | None = ...
    name: str | None = ...
    content_type: str | None = ...
    mime_type: str | None = ...
    file_name: str | None = ...
    has_file_data: bool = ...
    has_file_uri: bool = ...
    file_data: str | None = ...
    file_uri: str | None = ...
    description: str | None = ...
    parts: int | None = ...

class A2AConnector:
    """Sends messages to remote agents over A2A and turns their task, status, message and artifact updates into result dictionaries."""
    FLOAT_EPSILON: ClassVar[float]

    @staticmethod
    def send_to_agent(agent_card: AgentCard, message: str | dict[str, Any], **kwargs) -> dict[str, Any]:
        """Send a message to a remote agent and wait for its final result.

        Blocks the calling thread; works whether or not an event loop runs on it."""

    @staticmethod
    async def asend_to_agent(agent_card: AgentCard, message: str | dict[str, Any], **kwargs) -> dict[str, Any]:
        """Send a message to a remote agent and return its whole reply merged into one result."""

    @staticmethod
    def astream_to_agent(
        agent_card: AgentCard,
        message: str | dict[str, Any],
        **kwargs,
    ) -> AsyncGenerator[dict[str, Any], None]:
        """Send a message to a remote agent and yield one result per useful update, as they arrive.

        A server whose card does not say it streams answers once, and its one result is the only item.
        A failure ends the stream with one error result of type "client_side_exception"."""
