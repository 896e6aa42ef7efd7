"""The storage packages' public names and what importing the storage layer loads."""

import os
import subprocess
import sys

import pytest

from bounds import scaled

EXPORTS = {
    "vesk_agents.storage": [
        "BaseObjectStorageClient",
        "MinioConfig",
        "MinioObjectStorage",
        "BaseStorageProvider",
        "StorageError",
        "InMemoryStorageProvider",
        "ObjectStorageProvider",
        "StorageConfig",
        "StorageType",
        "StorageProviderFactory",
    ],
    "vesk_agents.storage.clients": ["MinioConfig", "MinioObjectStorage"],
    "vesk_agents.storage.providers": [
        "BaseStorageProvider",
        "StorageError",
        "InMemoryStorageProvider",
        "ObjectStorageProvider",
    ],
}

HOMES = {
    "BaseObjectStorageClient": "vesk_agents.storage.base",
    "MinioConfig": "vesk_agents.storage.clients.minio_client",
    "MinioObjectStorage": "vesk_agents.storage.clients.minio_client",
    "StorageConfig": "vesk_agents.storage.config",
    "StorageProviderFactory": "vesk_agents.storage.config",
    "StorageType": "vesk_agents.storage.config",
    "BaseStorageProvider": "vesk_agents.storage.providers.base",
    "StorageError": "vesk_agents.storage.providers.base",
    "InMemoryStorageProvider": "vesk_agents.storage.providers.memory",
    "ObjectStorageProvider": "vesk_agents.storage.providers.object_storage",
}


@pytest.mark.parametrize("package", EXPORTS)
def test_exports_are_the_defining_modules_objects(package):
    module = __import__(package, fromlist=["__all__"])
    assert module.__all__ == EXPORTS[package]
    for name in module.__all__:
        obj = getattr(module, name)
        assert obj.__module__ == HOMES[name]
        assert obj is getattr(__import__(HOMES[name], fromlist=[name]), name)


def test_clients_package_does_not_export_the_contract():
    import vesk_agents.storage.clients as clients

    assert "BaseObjectStorageClient" not in clients.__all__
    assert not hasattr(clients, "BaseObjectStorageClient")


def test_importing_one_storage_module_loads_the_whole_layer_but_not_minio():
    script = (
        "import sys\n"
        "import vesk_agents.storage.providers.memory\n"
        "wanted = ['vesk_agents.storage', 'vesk_agents.storage.base', 'vesk_agents.storage.clients',\n"
        "          'vesk_agents.storage.clients.minio_client', 'vesk_agents.storage.config',\n"
        "          'vesk_agents.storage.providers', 'vesk_agents.storage.providers.base',\n"
        "          'vesk_agents.storage.providers.object_storage']\n"
        "print([name for name in wanted if name not in sys.modules], 'minio' in sys.modules)\n"
        "from vesk_agents.storage.clients import minio_client\n"
        "import minio\n"
        "print(minio_client.Minio is minio.Minio)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ),
                          timeout=scaled(120))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["[] False", "True"]
