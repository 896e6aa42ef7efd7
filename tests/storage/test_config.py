"""Storage settings and the provider factory."""

import dataclasses
import enum

import pytest

from vesk_agents.storage import config as config_module
from vesk_agents.storage.clients.minio_client import MinioObjectStorage
from vesk_agents.storage.config import (
    OBJECT_STORAGE_PREFIX,
    StorageConfig,
    StorageProviderFactory,
    StorageType,
)
from vesk_agents.storage.providers.memory import InMemoryStorageProvider
from vesk_agents.storage.providers.object_storage import ObjectStorageProvider

INCOMPLETE = (
    "MinIO configuration incomplete. Required environment variables: OBJECT_STORAGE_URL, OBJECT_STORAGE_USER, "
    "OBJECT_STORAGE_PASSWORD, OBJECT_STORAGE_BUCKET"
)


def test_prefix_constant_and_storage_type():
    assert OBJECT_STORAGE_PREFIX == "tool_outputs/"
    assert issubclass(StorageType, enum.StrEnum)
    assert [(m.name, m.value) for m in StorageType] == [("MEMORY", "memory"), ("OBJECT_STORAGE", "object_storage")]
    assert StorageType.MEMORY == "memory" and str(StorageType.OBJECT_STORAGE) == "object_storage"


def test_config_record():
    assert [(f.name, f.default) for f in dataclasses.fields(StorageConfig)] == [
        ("storage_type", StorageType.MEMORY),
        ("object_prefix", "tool_outputs/"),
        ("object_use_json", True),
    ]
    record = StorageConfig(StorageType.OBJECT_STORAGE, "p/", False)
    assert record == StorageConfig(storage_type="object_storage", object_prefix="p/", object_use_json=False)
    record.object_prefix = "q/"
    assert record.object_prefix == "q/"
    assert "object_prefix='q/'" in repr(record)
    with pytest.raises(TypeError):
        hash(record)


def test_from_env_defaults():
    assert StorageConfig.from_env() == StorageConfig(StorageType.MEMORY, "tool_outputs/", True)


@pytest.mark.parametrize(
    "value, expected",
    [
        ("memory", StorageType.MEMORY),
        ("MEMORY", StorageType.MEMORY),
        ("MeMoRy", StorageType.MEMORY),
        ("object_storage", StorageType.OBJECT_STORAGE),
        ("OBJECT_STORAGE", StorageType.OBJECT_STORAGE),
        ("disk", StorageType.OBJECT_STORAGE),
        (" memory", StorageType.OBJECT_STORAGE),
        ("memory ", StorageType.OBJECT_STORAGE),
        ("", StorageType.OBJECT_STORAGE),
    ],
)
def test_from_env_storage_type(monkeypatch, value, expected):
    monkeypatch.setenv("TOOL_OUTPUT_STORAGE_TYPE", value)
    assert StorageConfig.from_env().storage_type is expected


@pytest.mark.parametrize(
    "value, use_json",
    [
        # Pickle only when the setting asks for it in so many words.
        ("false", False),
        ("FALSE", False),
        ("0", False),
        ("no", False),
        ("Off", False),
        (" false ", False),
        # Everything else keeps the safe JSON form.
        ("true", True),
        ("1", True),
        ("YES", True),
        ("on", True),
        ("", True),
        ("2", True),
        ("pickle", True),
    ],
)
def test_from_env_json_flag(monkeypatch, value, use_json):
    monkeypatch.setenv("TOOL_OUTPUT_USE_JSON", value)
    assert StorageConfig.from_env().object_use_json is use_json


@pytest.mark.parametrize("value", ["outputs", "", " Mixed/Case// "])
def test_from_env_prefix_is_copied_unchanged(monkeypatch, value):
    monkeypatch.setenv("TOOL_OUTPUT_OBJECT_PREFIX", value)
    assert StorageConfig.from_env().object_prefix == value


def test_from_env_reads_afresh_and_builds_the_class_it_is_called_on(monkeypatch):
    @dataclasses.dataclass
    class Custom(StorageConfig):
        pass

    assert StorageConfig.from_env().storage_type is StorageType.MEMORY
    monkeypatch.setenv("TOOL_OUTPUT_STORAGE_TYPE", "object_storage")
    assert StorageConfig.from_env().storage_type is StorageType.OBJECT_STORAGE
    assert type(Custom.from_env()) is Custom


# ---------------------------------------------------------------- factory


@pytest.mark.parametrize("storage_type", [StorageType.MEMORY, "memory"])
def test_memory_provider_ignores_a_given_client(storage_type):
    client = object()
    provider = StorageProviderFactory.create(StorageConfig(storage_type=storage_type), client)
    assert type(provider) is InMemoryStorageProvider
    assert StorageProviderFactory.create(config=StorageConfig(), object_storage_client=client) is not provider


@pytest.mark.parametrize("storage_type", [StorageType.OBJECT_STORAGE, "object_storage"])
def test_object_storage_with_a_given_client(monkeypatch, storage_type):
    def must_not_build(*args, **kwargs):
        raise AssertionError("no MinIO client may be built")

    monkeypatch.setattr(config_module, "MinioObjectStorage", must_not_build)
    monkeypatch.setattr(config_module.MinioConfig, "from_env", must_not_build)
    client = object()  # passed on without a test of its kind
    provider = StorageProviderFactory.create(StorageConfig(storage_type, "outputs//", False), client)
    assert type(provider) is ObjectStorageProvider
    assert (provider.client, provider.prefix, provider.use_json) == (client, "outputs/", False)


def test_object_storage_client_from_the_environment(object_storage_env, bucket_name):
    provider = StorageProviderFactory.create(StorageConfig(StorageType.OBJECT_STORAGE))
    assert isinstance(provider.client, MinioObjectStorage)
    assert provider.client.bucket == bucket_name
    assert provider.client.client.bucket_exists(bucket_name)  # created while the client was built
    provider.store("thread:call", {"rows": [1]})
    assert provider.retrieve("thread:call") == {"rows": [1]}
    assert provider.client.object_exists("tool_outputs/thread:call")


def test_object_storage_without_client_or_settings():
    with pytest.raises(ValueError) as caught:
        StorageProviderFactory.create(StorageConfig(StorageType.OBJECT_STORAGE))
    assert str(caught.value) == (
        "Object storage client required but not provided and cannot create from env: " + INCOMPLETE
    )
    assert type(caught.value.__cause__) is ValueError
    assert str(caught.value.__cause__) == INCOMPLETE


def test_other_failures_building_the_client_pass_unchanged(monkeypatch, object_storage_env):
    def refused(config):
        raise PermissionError("Access denied: scripted")

    monkeypatch.setattr(config_module, "MinioObjectStorage", refused)
    with pytest.raises(PermissionError, match="^Access denied: scripted$"):
        StorageProviderFactory.create(StorageConfig(StorageType.OBJECT_STORAGE))


@pytest.mark.parametrize("storage_type", ["OBJECT_STORAGE", "disk", None])
def test_unknown_storage_type(storage_type):
    with pytest.raises(ValueError) as caught:
        StorageProviderFactory.create(StorageConfig(storage_type=storage_type))
    assert str(caught.value) == f"Unknown storage type: {storage_type}"
    assert caught.value.__cause__ is None


def test_create_from_env(monkeypatch, object_storage_env, storage):
    assert type(StorageProviderFactory.create_from_env()) is InMemoryStorageProvider
    assert type(StorageProviderFactory.create_from_env(storage)) is InMemoryStorageProvider
    monkeypatch.setenv("TOOL_OUTPUT_STORAGE_TYPE", "object_storage")
    monkeypatch.setenv("TOOL_OUTPUT_OBJECT_PREFIX", "runs")
    provider = StorageProviderFactory.create_from_env(object_storage_client=storage)
    assert (provider.client, provider.prefix, provider.use_json) == (storage, "runs/", True)
    built = StorageProviderFactory.create_from_env()
    assert isinstance(built.client, MinioObjectStorage) and built.client is not storage


def test_create_from_env_raises_what_create_raises(monkeypatch):
    monkeypatch.setenv("TOOL_OUTPUT_STORAGE_TYPE", "object_storage")
    with pytest.raises(ValueError, match="^Object storage client required but not provided"):
        StorageProviderFactory.create_from_env()
