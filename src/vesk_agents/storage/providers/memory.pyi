from typing import Any
from vesk_agents.storage.providers.base import BaseStorageProvider

class InMemoryStorageProvider(BaseStorageProvider):
    """Storage provider that keeps values in process memory."""
    def __init__(self) -> None: ...

    def store(self, key: str, data: Any) -> None:
        """Keep the value under the key, replacing any earlier value."""

    def retrieve(self, key: str) -> Any:
        """Return the value stored under the key; KeyError when the key is not found."""

    def exists(self, key: str) -> bool:
        """Return True if the key is stored."""

    def delete(self, key: str) -> None:
        """Remove the key and its value; nothing happens when the key is absent."""

    def list_keys(self, prefix: str = '') -> list[str]:
        """Return the keys in insertion order, all of them or those that begin with the prefix."""

    def clear(self) -> None:
        """Remove every entry."""

    @property
    def size_bytes(self):
        """Approximate memory use of the stored values, in bytes."""

    @property
    def count(self):
        """Number of stored entries."""
