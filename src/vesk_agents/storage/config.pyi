from dataclasses import dataclass
from enum import StrEnum
from vesk_agents.storage.base import BaseObjectStorageClient
from vesk_agents.storage.providers.base import BaseStorageProvider

OBJECT_STORAGE_PREFIX: str

class StorageType(StrEnum):
    """Kinds of storage provider."""
    MEMORY = 'memory'
    OBJECT_STORAGE = 'object_storage'

@dataclass
class StorageConfig:
    """Settings of tool-output storage."""
    storage_type: StorageType = ...
    object_prefix: str = ...
    object_use_json: bool = ...

    @classmethod
    def from_env(cls):
        """Read the settings from TOOL_OUTPUT_STORAGE_TYPE, TOOL_OUTPUT_OBJECT_PREFIX and TOOL_OUTPUT_USE_JSON."""

class StorageProviderFactory:
    """Builds storage providers."""
    @staticmethod
    def create(
        config: StorageConfig,
        object_storage_client: BaseObjectStorageClient | None = None,
    ) -> BaseStorageProvider:
        """Build the provider the settings choose; object storage uses the given client or a MinIO client from the environment."""

    @staticmethod
    def create_from_env(object_storage_client: BaseObjectStorageClient | None = None) -> BaseStorageProvider:
        """Build the provider the environment chooses."""
