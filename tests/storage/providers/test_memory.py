"""The in-memory storage provider."""

import logging
import sys

import pytest

from vesk_agents.storage.providers.base import BaseStorageProvider, StorageError
from vesk_agents.storage.providers.memory import InMemoryStorageProvider


@pytest.fixture
def provider():
    return InMemoryStorageProvider()


def test_is_a_provider_and_starts_empty(provider):
    assert isinstance(provider, BaseStorageProvider)
    assert provider._storage == {}
    assert (provider.count, provider.size_bytes, provider.list_keys()) == (0, 0, [])


def test_store_and_retrieve_keep_the_value_itself(provider):
    value = {"rows": [1, 2]}
    assert provider.store("t1:call", value) is None
    assert provider.retrieve("t1:call") is value
    value["rows"].append(3)
    assert provider.retrieve("t1:call") == {"rows": [1, 2, 3]}
    assert provider.exists("t1:call") is True


def test_storing_again_replaces_the_value_in_place(provider):
    for key, value in (("a", 1), ("b", 2), ("a", 3)):
        provider.store(key, value)
    assert provider.retrieve("a") == 3
    assert provider.count == 2
    assert provider.list_keys() == ["a", "b"]


def test_key_deleted_and_stored_again_is_listed_last(provider):
    for key in ("a", "b", "c"):
        provider.store(key, key)
    provider.delete("a")
    provider.store("a", "again")
    assert provider.list_keys() == ["b", "c", "a"]


@pytest.mark.parametrize("forget", ["never", "delete", "clear"])
def test_retrieve_of_a_missing_key_raises_key_error(provider, forget):
    if forget != "never":
        provider.store("gone", 1)
        provider.delete("gone") if forget == "delete" else provider.clear()
    with pytest.raises(KeyError) as caught:
        provider.retrieve("gone")
    assert caught.value.args == ("Key 'gone' not found in memory storage",)


def test_delete_of_an_absent_key_changes_nothing(provider):
    provider.store("a", 1)
    assert provider.delete("absent") is None
    assert provider.list_keys() == ["a"]


@pytest.mark.parametrize("key, value", [("k", None), ("", "empty key")])
def test_none_and_the_empty_key_are_ordinary(provider, key, value):
    provider.store(key, value)
    assert provider.exists(key) is True
    assert provider.retrieve(key) == value


def test_list_keys_by_prefix(provider):
    for key in ("tool:A", "other:B", "tool:C", "tool"):
        provider.store(key, 0)
    assert provider.list_keys() == provider.list_keys("") == ["tool:A", "other:B", "tool:C", "tool"]
    assert provider.list_keys("tool") == ["tool:A", "tool:C", "tool"]
    assert provider.list_keys("tool:") == ["tool:A", "tool:C"]
    assert provider.list_keys("TOOL") == []
    assert provider.list_keys("missing") == []


def test_listed_keys_do_not_follow_later_changes(provider):
    provider.store("a", 1)
    listed = provider.list_keys()
    provider.store("b", 2)
    provider.delete("a")
    assert listed == ["a"]


def test_clear_empties_and_the_provider_stays_usable(provider):
    provider.clear()
    for key in ("a", "b"):
        provider.store(key, [key])
    provider.clear()
    assert (provider.count, provider.size_bytes, provider.list_keys()) == (0, 0, [])
    provider.store("c", 1)
    assert provider.retrieve("c") == 1


def test_size_bytes_sums_the_values_shallow_sizes(provider):
    values = ["text", [1, 2, 3], {"a": list(range(1000))}, 7]
    for index, value in enumerate(values):
        provider.store(f"k{index}", value)
    assert provider.size_bytes == sum(sys.getsizeof(v) for v in values)


def test_size_bytes_ignores_keys_and_counts_shared_values_twice():
    value = list(range(50))
    short, long_ = InMemoryStorageProvider(), InMemoryStorageProvider()
    short.store("a", value)
    short.store("b", value)
    long_.store("a" * 500, value)
    long_.store("b" * 500, value)
    assert short.size_bytes == long_.size_bytes == 2 * sys.getsizeof(value)
    assert short.count == 2


def test_size_bytes_and_count_are_read_only(provider):
    for name in ("size_bytes", "count"):
        with pytest.raises(AttributeError):
            setattr(provider, name, 1)


def test_key_the_map_cannot_hold_raises_storage_error(provider):
    with pytest.raises(StorageError) as caught:
        provider.store(["not", "hashable"], 1)
    assert str(caught.value) == f"Failed to store data in memory: {caught.value.__cause__}"
    assert isinstance(caught.value.__cause__, TypeError)
    assert provider.count == 0


@pytest.mark.parametrize("key, hours", [("stored", 24), ("absent", 1), ("stored", 0)])
def test_presigned_url_is_not_supported(provider, caplog, key, hours):
    provider.store("stored", 1)
    with caplog.at_level(logging.DEBUG):
        assert provider.get_presigned_url(key, hours) is None
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, "This class get_presigned_url not implemented for this storage provider")
    ]


@pytest.mark.parametrize("key", ["t1:\ud800", "\udcff"], ids=["lone high surrogate", "lone low surrogate"])
def test_a_key_with_a_lone_surrogate_is_kept_as_the_str_it_is(provider, key):
    with pytest.raises(KeyError) as missing:
        provider.retrieve(key)
    assert missing.value.args == (f"Key '{key}' not found in memory storage",)
    provider.store(key, 1)
    assert provider.retrieve(key) == 1 and provider.exists(key)
