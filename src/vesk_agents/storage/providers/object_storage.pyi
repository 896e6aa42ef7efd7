from logging import Logger
from typing import Any
from vesk_agents.storage.base import BaseObjectStorageClient
from vesk_agents.storage.providers.base import BaseStorageProvider

logger: Logger

class ObjectStorageProvider(BaseStorageProvider):
    """Storage provider that keeps each value as one object in object storage."""
    def __init__(self, client: BaseObjectStorageClient, prefix: str = '', use_json: bool = True) -> None: ...

    def store(self, key: str, data: Any) -> None:
        """Upload the value as one object under the prefixed key."""

    def retrieve(self, key: str) -> Any:
        """Return the value stored under the key; KeyError when it is not stored."""

    def exists(self, key: str) -> bool:
        """Return True if the object exists; False, with a warning, when the check fails."""

    def delete(self, key: str) -> None:
        """Delete the object; a failure is logged, not raised."""

    def list_keys(self, prefix: str = '') -> list[str]:
        """Not supported by object storage: raises NotImplementedError."""

    def clear(self) -> None:
        """Not supported by object storage: raises NotImplementedError."""

    def get_presigned_url(self, key: str, expires_hours: int = 24) -> str | None:
        """Return a presigned URL for reading the stored value during `expires_hours` hours."""
