from abc import ABC, abstractmethod
from collections.abc import Sequence
from typing import Any
from vesk_agents.types import ChatMessage

class BaseMemory(ABC):
    """Abstract interface of a conversation memory."""
    @classmethod
    def validate_env(cls) -> None:
        """Check the environment the memory needs before any instance exists; raise when it is incomplete. The base needs nothing."""

    @abstractmethod
    def get_messages(self) -> list[ChatMessage]:
        """Return the stored messages."""

    @abstractmethod
    def add_message(self, message: ChatMessage) -> None:
        """Store one message."""

    def add_messages(self, messages: Sequence[ChatMessage]) -> None:
        """Store the messages one by one, in order."""

    @abstractmethod
    def clear(self) -> None:
        """Clear or reset the memory."""

    def get_memory_variables(self) -> dict[str, Any]:
        """Return the memory's variables: the stored messages under "chat_history"."""
