from abc import ABC, abstractmethod
from logging import Logger
from typing import Any

logger: Logger

class StorageError(Exception):
    """Base exception for storage operations."""

class BaseStorageProvider(ABC):
    """Key/value storage of tool outputs: string keys, values of any kind."""
    @abstractmethod
    def store(self, key: str, data: Any) -> None:
        """Store serialisable data under a unique key; StorageError when the storage operation fails."""

    @abstractmethod
    def retrieve(self, key: str) -> Any:
        """Return the data stored under the key; KeyError when the key is not found, StorageError when retrieval fails."""

    @abstractmethod
    def exists(self, key: str) -> bool:
        """Return True if the key exists."""

    @abstractmethod
    def delete(self, key: str) -> None:
        """Delete the data under the key; no error when the key does not exist."""

    @abstractmethod
    def list_keys(self, prefix: str = '') -> list[str]:
        """Return all keys, or the keys that begin with the prefix."""

    @abstractmethod
    def clear(self) -> None:
        """Remove all stored data. This cannot be undone."""

    def get_presigned_url(self, key: str, expires_hours: int = 24) -> str | None:
        """Return a URL giving direct access to the stored data, or None when the provider does not support it."""
