from vesk_agents.memory.base import BaseMemory
from vesk_agents.types import ChatMessage

class SimpleMemory(BaseMemory):
    """Conversation history kept in a list in the process."""
    def __init__(self) -> None: ...

    def add_message(self, message_or_role: ChatMessage | str, content: str | None = None) -> None:
        """Store a message, or the message made from a role and a content."""

    def get_messages(self) -> list[ChatMessage]:
        """Return the stored messages (the list itself)."""

    def clear(self) -> None:
        """Forget every message."""
