from abc import ABC, abstractmethod
from typing import BinaryIO

class BaseObjectStorageClient(ABC):
    """Abstract interface of an object-storage client."""
    @abstractmethod
    def object_exists(self, object_key: str) -> bool:
        """Return True if an object is stored under the key."""

    @abstractmethod
    def upload(
        self,
        object_key: str,
        file_stream: bytes | BinaryIO,
        filename: str | None = None,
        content_type: str | None = None,
        metadata: dict[str, str] | None = None,
    ) -> str:
        """Store the data under the key, with optional file name, content type and metadata; return the key of the uploaded object."""

    @abstractmethod
    def get(self, object_key: str) -> bytes:
        """Return the data of the object stored under the key; KeyError when there is none."""

    @abstractmethod
    def delete(self, object_key: str) -> None:
        """Delete the object stored under the key."""

    @abstractmethod
    def generate_presigned_url(
        self,
        object_key: str,
        expires: int = 24,
        response_headers: dict[str, str] | None = None,
    ) -> str:
        """Return a presigned URL giving access to the object for `expires` hours, with the additional response headers included in the response."""
