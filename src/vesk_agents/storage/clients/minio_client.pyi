from dataclasses import dataclass
from typing import BinaryIO
from vesk_agents.storage.base import BaseObjectStorageClient

def __dir__(): ...

S3_ERR_NO_SUCH_KEY: str
S3_ERR_NO_SUCH_BUCKET: str
S3_ERR_ACCESS_DENIED: str

@dataclass
class MinioConfig:
    """Settings of the MinIO object-storage client."""
    endpoint: str
    access_key: str
    secret_key: str
    bucket: str
    secure: bool = ...

    @classmethod
    def from_env(cls):
        """Load the settings from the OBJECT_STORAGE_* environment variables."""

class MinioObjectStorage(BaseObjectStorageClient):
    """Object storage in one bucket of a MinIO (S3-compatible) server."""
    def __init__(self, config: MinioConfig | None = None, ensure_bucket: bool = True) -> None:
        """Build the client from `config` (or from the environment) and, unless `ensure_bucket` is false, make sure the bucket exists."""

    def upload(
        self,
        object_key: str,
        file_stream: bytes | BinaryIO,
        filename: str | None = None,
        content_type: str | None = None,
        metadata: dict[str, str] | None = None,
    ) -> str:
        """Upload the data under the key and return the key."""

    def get(self, object_key: str) -> bytes:
        """Return the whole content of the object; KeyError when it does not exist."""

    def delete(self, object_key: str) -> None:
        """Delete the object; deleting a missing object is not an error."""

    def object_exists(self, object_key: str) -> bool:
        """Return True if the object exists."""

    def list_objects(self, prefix: str = '') -> list[str]:
        """Return the names of the objects listed under the prefix."""

    def generate_presigned_url(
        self,
        object_key: str,
        expires: int = 24,
        response_headers: dict[str, str] | None = None,
    ) -> str:
        """Return a presigned URL for reading the object during `expires` hours."""
