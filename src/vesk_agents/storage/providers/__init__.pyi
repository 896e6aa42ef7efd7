from vesk_agents.storage.providers.base import BaseStorageProvider as BaseStorageProvider, StorageError as StorageError
from vesk_agents.storage.providers.memory import InMemoryStorageProvider as InMemoryStorageProvider
from vesk_agents.storage.providers.object_storage import ObjectStorageProvider as ObjectStorageProvider

__all__ = ['BaseStorageProvider', 'StorageError', 'InMemoryStorageProvider', 'ObjectStorageProvider']
