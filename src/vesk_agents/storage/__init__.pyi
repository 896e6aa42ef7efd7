from vesk_agents.storage.base import BaseObjectStorageClient as BaseObjectStorageClient
from vesk_agents.storage.clients.minio_client import (
    MinioConfig as MinioConfig,
    MinioObjectStorage as MinioObjectStorage,
)
from vesk_agents.storage.config import (
    StorageConfig as StorageConfig,
    StorageProviderFactory as StorageProviderFactory,
    StorageType as StorageType,
)
from vesk_agents.storage.providers.base import BaseStorageProvider as BaseStorageProvider, StorageError as StorageError
from vesk_agents.storage.providers.memory import InMemoryStorageProvider as InMemoryStorageProvider
from vesk_agents.storage.providers.object_storage import ObjectStorageProvider as ObjectStorageProvider

__all__ = [
    'BaseObjectStorageClient',
    'MinioConfig',
    'MinioObjectStorage',
    'BaseStorageProvider',
    'StorageError',
    'InMemoryStorageProvider',
    'ObjectStorageProvider',
    'StorageConfig',
    'StorageType',
    'StorageProviderFactory',
]
