"""Shared types of vesk_agents."""

from pydantic.main import BaseModel
from typing import Any, Protocol
from vesk_agents.types.a2a_events import (
    A2AEvent as A2AEvent,
    A2AStreamEventType as A2AStreamEventType,
    ToolCallInfo as ToolCallInfo,
    ToolResultInfo as ToolResultInfo,
)

__all__ = ['A2AEvent', 'A2AStreamEventType', 'ToolCallInfo', 'ToolResultInfo', 'AgentProtocol', 'ChatMessage']

class ChatMessage(BaseModel):
    """One message of a conversation."""
    role: str
    content: str

class AgentProtocol(Protocol):
    """Defines the expected interface for an agent."""
    id: str
    name: str
    description: str

    def run(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Synchronous execution method."""

    async def arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Asynchronous execution method."""

    def __init__(self, *args, **kwargs): ...
