from logging import Logger
from typing import Any
from vesk_agents.memory.base import BaseMemory
from vesk_agents.types import ChatMessage

logger: Logger

class Mem0Memory(BaseMemory):
    """Conversation memory kept in a mem0 service."""
    def __init__(self, *, namespace: str | None = None, limit: int = 5, max_chars: int = 1500) -> None: ...

    def get_messages(self) -> list[ChatMessage]:
        """Return a new empty list: mem0 keeps the messages."""

    def add_message(self, message: ChatMessage) -> None:
        """Store one message under the default user id; failures are logged and ignored."""

    def clear(self) -> None:
        """Not supported: use mem0's own delete operations."""

    def search(self, query: str, *, user_id: str, limit: int | None = None) -> list[dict[str, Any]]:
        """Return the memories mem0 finds for the query and user; an empty list on any failure."""

    def save_interaction(self, *, user_text: str, ai_text: str, user_id: str) -> None:
        """Save one user/assistant exchange; failures are logged and ignored."""

    def format_hits(self, hits: list[dict[str, Any]], max_items: int | None = 8) -> str:
        """Render hits as a <RELEVANT_MEMORY> block to put in front of a query; empty without hits."""

    @classmethod
    def validate_env(cls) -> None:
        """Raise ValueError when MEM0_API_KEY is unset, empty or blank."""
