from vesk_agents.storage.clients.minio_client import (
    MinioConfig as MinioConfig,
    MinioObjectStorage as MinioObjectStorage,
)

__all__ = ['MinioConfig', 'MinioObjectStorage']
