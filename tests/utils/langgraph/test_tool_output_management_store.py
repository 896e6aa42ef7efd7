"""ToolOutputManager: state, provider keys, storing, retrieval, has_outputs, the size estimate and the lock."""

import asyncio
import datetime as dt
import json
import logging
import sys
import threading

import pytest

from vesk_agents.storage.providers.base import StorageError
from vesk_agents.storage.providers.memory import InMemoryStorageProvider
from vesk_agents.utils.langgraph import tool_output_management as tom
from vesk_agents.utils.langgraph.tool_output_management import StoreOutputParams, ToolOutput, ToolOutputManager

import s3_server

DEBUG, WARNING, ERROR = logging.DEBUG, logging.WARNING, logging.ERROR


class FailingStore(InMemoryStorageProvider):
    """The in-memory provider whose store raises the given error once armed."""

    def __init__(self):
        super().__init__()
        self.error = None

    def store(self, key, data):
        if self.error is not None:
            raise self.error
        super().store(key, data)


def keys_of(manager):
    return {thread: list(entry) for thread, entry in manager._outputs.items()}


# ---------------------------------------------------------------- construction


def test_constructor_state(make_manager):
    config = tom.ToolOutputConfig()
    manager = ToolOutputManager(config)
    assert manager.config is config
    assert (manager._outputs, manager._call_count, manager._total_size_bytes) == ({}, 0, 0)
    assert type(manager._lock) is type(threading.RLock())
    assert type(manager._storage_provider) is InMemoryStorageProvider
    assert manager._is_external_storage() is False
    assert list(vars(manager)) == [
        "config", "_outputs", "_call_count", "_total_size_bytes", "_lock", "_storage_provider"
    ]
    assert make_manager()._storage_provider is not make_manager()._storage_provider


def test_constructor_keeps_a_given_provider(make_manager, object_provider):
    manager = make_manager(object_provider)
    assert manager._storage_provider is object_provider
    assert manager._is_external_storage() is True


def test_method_order():
    own = [n for n, v in vars(ToolOutputManager).items() if callable(v)]
    assert own == [
        "__init__", "_get_storage_key", "_is_external_storage", "store_output", "get_output", "has_outputs",
        "generate_summary", "_generate_json_summary", "_format_tool_args", "_truncate_string",
        "_truncate_collection", "_truncate_dict", "_truncate_value", "_cleanup_single_output", "_cleanup_expired",
        "_evict_oldest", "_calculate_size", "clear_all", "get_storage_stats",
    ]


# ---------------------------------------------------------------- provider keys


@pytest.mark.parametrize(
    "thread_id, call_id, key",
    [
        ("t1", "c1", "t1:c1"),
        ("", "c1", ":c1"),
        (None, "c1", "None:c1"),
        ("3f2b-uuid", "call_x:y", "3f2b-uuid:call_x:y"),
        # Colons (and the escape character) in thread ids are escaped, so that no two pairs share a key.
        ("a:b", "c", "a%3Ab:c"),
        ("a", "b:c", "a:b:c"),
        ("50%", "c", "50%25:c"),
        ("a%3Ab", "c", "a%253Ab:c"),
    ],
)
def test_storage_key(make_manager, thread_id, call_id, key):
    assert make_manager()._get_storage_key(thread_id, call_id) == key


def test_pairs_that_would_share_a_plain_key_stay_apart(make_manager, store, provider):
    manager = make_manager(provider)
    store(manager, "b:c", "first", thread_id="a")
    store(manager, "c", "second", thread_id="a:b")
    assert manager.get_output("b:c", "a").data == "first"
    assert manager.get_output("c", "a:b").data == "second"
    assert manager.generate_summary(thread_id="a:b").count("second") == 1


# ---------------------------------------------------------------- store_output and get_output


def test_store_then_get(make_manager, store, log_records):
    manager = make_manager()
    value = {"rows": [1, 2]}
    args = {"q": "x"}
    manager.store_output(
        StoreOutputParams(call_id="c1", tool_name="search", data=value, tool_args=args, thread_id="t1",
                          description="rows", tags=["t"], agent_name="agent")
    )
    assert manager._storage_provider.retrieve("t1:c1") is value
    indexed = manager._outputs["t1"]["c1"]
    assert (indexed.call_id, indexed.tool_name, indexed.data, indexed.data_description) == ("c1", "search", None, "rows")
    assert indexed.tool_args is args and indexed.agent_name == "agent" and indexed.tags == ["t"]
    size = len(json.dumps(value))
    assert indexed.size_bytes == size
    assert isinstance(indexed.timestamp, dt.datetime) and indexed.timestamp.tzinfo is None
    assert (manager._call_count, manager._total_size_bytes) == (1, size)

    loaded = manager.get_output("c1", "t1")
    assert loaded is not indexed and loaded.data is value
    assert manager._outputs["t1"]["c1"].data is None
    assert log_records() == [
        (DEBUG, "Storing data with key: t1:c1"),
        (DEBUG, f"Stored in InMemoryStorageProvider for c1 (thread: t1): {size} bytes"),
        (DEBUG, f"Stored output for c1 (thread: t1): {size} bytes in InMemoryStorageProvider, total: 1 outputs ({size} bytes)"),
        (DEBUG, "Retrieving data with key: t1:c1"),
    ]


def test_store_and_get_through_object_storage(make_manager, store, object_provider, s3_storage):
    manager = make_manager(object_provider)
    store(manager, "c1", {"rows": [1, 2]})
    store(manager, "c2", "text", thread_id="t2")
    assert s3_server.object_keys(s3_storage) == ["tool_outputs/t1:c1", "tool_outputs/t2:c2"]
    loaded = manager.get_output("c1", "t1")
    assert loaded.data == {"rows": [1, 2]}
    assert manager.get_output("c2", "t2").data == "text"
    assert manager.get_output("c2", "t1") is None


def test_storing_none_is_like_any_value(make_manager, store):
    manager = make_manager()
    store(manager, "c1", None)
    assert manager._storage_provider.retrieve("t1:c1") is None
    loaded = manager.get_output("c1", "t1")
    assert isinstance(loaded, ToolOutput) and loaded.data is None


def test_storing_a_call_id_again_replaces_it(make_manager, store, provider, log_records):
    manager = make_manager(provider)
    store(manager, "c1", "first value")
    store(manager, "c2", "other")
    store(manager, "c1", "second")
    assert keys_of(manager) == {"t1": ["c2", "c1"]}
    assert manager.get_output("c1", "t1").data == "second"
    assert manager._total_size_bytes == len("other") + len("second")
    assert manager._call_count == 3
    warnings = [m for level, m in log_records() if level == WARNING]
    assert warnings == ["Overwriting existing tool output for call_id: c1 in thread: t1"]


def test_the_same_call_id_in_two_threads_is_two_outputs(make_manager, store, log_records):
    manager = make_manager()
    store(manager, "c1", "one", thread_id="t1")
    store(manager, "c1", "two", thread_id="t2")
    assert (manager.get_output("c1", "t1").data, manager.get_output("c1", "t2").data) == ("one", "two")
    assert all(level != WARNING for level, _ in log_records())


def test_store_evicts_the_oldest_at_the_limit(make_manager, store, clock, provider):
    manager = make_manager(provider, max_stored_outputs=3)
    for call_id, thread_id in [("c1", "t1"), ("c2", "t2"), ("c3", "t1")]:
        store(manager, call_id, call_id, thread_id=thread_id)
        clock.advance(seconds=1)
    assert sum(map(len, manager._outputs.values())) == 3
    store(manager, "c4", "c4", thread_id="t2")
    assert keys_of(manager) == {"t1": ["c3"], "t2": ["c2", "c4"]}
    assert manager.get_output("c1", "t1") is None
    with pytest.raises(KeyError):
        provider.retrieve("t1:c1")


def test_below_the_limit_nothing_is_evicted(make_manager, store):
    manager = make_manager(max_stored_outputs=3)
    for call_id in ["c1", "c2", "c3"]:
        store(manager, call_id, call_id)
    assert keys_of(manager) == {"t1": ["c1", "c2", "c3"]}


def test_reusing_a_call_id_at_the_limit_evicts_nothing_else(make_manager, store):
    manager = make_manager(max_stored_outputs=2)
    store(manager, "c1", "a")
    store(manager, "c2", "b")
    store(manager, "c1", "c")
    assert keys_of(manager) == {"t1": ["c2", "c1"]}


def test_evicting_the_only_output_of_the_storing_thread(make_manager, store, clock):
    manager = make_manager(max_stored_outputs=2)
    store(manager, "old", "x", thread_id="t1")
    clock.advance(seconds=1)
    store(manager, "other", "y", thread_id="t2")
    clock.advance(seconds=1)
    store(manager, "new", "z", thread_id="t1")
    assert keys_of(manager) == {"t2": ["other"], "t1": ["new"]}
    assert manager.get_output("new", "t1").data == "z"


def test_a_limit_of_zero_keeps_only_the_latest(make_manager, store, clock):
    manager = make_manager(max_stored_outputs=0)
    for call_id in ["c1", "c2", "c3"]:
        store(manager, call_id, call_id)
        clock.advance(seconds=1)
    assert keys_of(manager) == {"t1": ["c3"]}


@pytest.mark.parametrize("interval, sweeps_at", [(3, [3, 6]), (1, [1, 2, 3, 4, 5, 6, 7]), (0, []), (-2, [])])
def test_expiry_sweep_cadence(make_manager, store, monkeypatch, interval, sweeps_at):
    manager = make_manager(cleanup_interval=interval)
    seen = []
    monkeypatch.setattr(manager, "_cleanup_expired", lambda: seen.append(manager._call_count))
    for n in range(7):
        store(manager, f"c{n}", n)
    assert seen == sweeps_at


def test_a_failed_write_does_not_advance_the_cadence(make_manager, store, monkeypatch):
    provider = FailingStore()
    manager = make_manager(provider, cleanup_interval=2)
    seen = []
    monkeypatch.setattr(manager, "_cleanup_expired", lambda: seen.append(manager._call_count))
    store(manager, "c1", 1)
    provider.error = StorageError("down")
    with pytest.raises(StorageError):
        store(manager, "c2", 2)
    provider.error = None
    store(manager, "c3", 3)
    assert seen == [2]


def test_config_changes_take_effect_at_the_next_store(make_manager, store):
    manager = make_manager(max_stored_outputs=10)
    for call_id in ["c1", "c2", "c3"]:
        store(manager, call_id, call_id)
    manager.config.max_stored_outputs = 1
    store(manager, "c4", "c4")
    assert keys_of(manager) == {"t1": ["c2", "c3", "c4"]}


# ---------------------------------------------------------------- failed writes


def test_a_storage_error_is_logged_twice_and_reaches_the_caller(make_manager, store, log_records):
    provider = FailingStore()
    manager = make_manager(provider)
    error = StorageError("disk full")
    provider.error = error
    with pytest.raises(StorageError) as raised:
        store(manager, "c1", "x")
    assert raised.value is error
    assert [r for r in log_records() if r[0] == ERROR] == [
        (ERROR, "Storage error for c1 in thread t1: disk full"),
        (ERROR, "Failed to store tool output for c1 in thread t1: disk full"),
    ]
    assert keys_of(manager) == {"t1": []}
    assert (manager._call_count, manager._total_size_bytes) == (0, 0)
    assert manager.has_outputs("t1") is False


def test_another_error_of_the_write_is_logged_as_unexpected(make_manager, store, log_records):
    provider = FailingStore()
    provider.error = ValueError("bad value")
    manager = make_manager(provider)
    with pytest.raises(ValueError, match="bad value"):
        store(manager, "c1", "x")
    assert [m for level, m in log_records() if level == ERROR] == [
        "Unexpected error storing output for c1 in thread t1: bad value",
        "Failed to store tool output for c1 in thread t1: bad value",
    ]


def test_a_real_object_storage_refusal_keeps_everything(make_manager, store, object_provider, s3_storage, log_records):
    """A value JSON cannot hold is refused by the object-storage provider: the earlier output of the call id
    and the oldest output both stay, in the index and in the bucket."""
    manager = make_manager(object_provider, max_stored_outputs=2)
    store(manager, "c1", "kept")
    store(manager, "c2", "also kept")
    with pytest.raises(StorageError, match="Failed to store data in object storage"):
        store(manager, "c2", {1, 2})
    with pytest.raises(StorageError):
        store(manager, "c3", {3})
    assert keys_of(manager) == {"t1": ["c1", "c2"]}
    assert s3_server.object_keys(s3_storage) == ["tool_outputs/t1:c1", "tool_outputs/t1:c2"]
    assert manager.get_output("c2", "t1").data == "also kept"
    assert manager._total_size_bytes == len("kept") + len("also kept")
    assert manager._call_count == 2
    errors = [m for level, m in log_records() if level == ERROR]
    assert errors[0].startswith("Storage error for c2 in thread t1: Failed to store data in object storage: ")
    assert errors[1].startswith("Failed to store tool output for c2 in thread t1: ")


def test_an_error_after_the_record_is_entered_still_reaches_the_caller(make_manager, store, monkeypatch, log_records):
    manager = make_manager(cleanup_interval=1)

    def broken_sweep():
        raise RuntimeError("sweep failed")

    monkeypatch.setattr(manager, "_cleanup_expired", broken_sweep)
    with pytest.raises(RuntimeError, match="sweep failed"):
        store(manager, "c1", "x")
    assert keys_of(manager) == {"t1": ["c1"]}
    assert manager._call_count == 1
    assert (ERROR, "Failed to store tool output for c1 in thread t1: sweep failed") in log_records()


def test_cancellation_passes_without_a_log_line(make_manager, store, log_records):
    provider = FailingStore()
    provider.error = asyncio.CancelledError()
    manager = make_manager(provider)
    with pytest.raises(asyncio.CancelledError):
        store(manager, "c1", "x")
    assert all(level != ERROR for level, _ in log_records())
    assert manager._lock.acquire(blocking=False)
    manager._lock.release()


# ---------------------------------------------------------------- get_output failures


def test_get_output_of_nothing_stored(make_manager, store, log_records):
    manager = make_manager()
    store(manager, "c1", "x")
    assert manager.get_output("c9", "t1") is None
    assert manager.get_output("c1", "t9") is None
    assert "t9" not in manager._outputs
    assert log_records()[-2:] == [(DEBUG, "Call ID c9 not found in thread t1"), (DEBUG, "Call ID c1 not found in thread t9")]


def test_get_output_when_the_data_is_gone(make_manager, store, provider, log_records):
    manager = make_manager(provider)
    store(manager, "c1", "some data")
    provider.delete("t1:c1")
    assert manager.get_output("c1", "t1") is None
    assert (WARNING, "Data missing for c1 in thread t1, cleaning up metadata") in log_records()
    assert manager._outputs == {"t1": {}}
    # The dropped record's size leaves the total with it.
    assert manager._total_size_bytes == 0
    assert manager.has_outputs("t1") is False and manager.has_outputs() is False


def test_get_output_when_retrieval_fails_keeps_the_record(make_manager, store, s3_storage, log_records):
    """A JSON provider never reads a pickle body: a real retrieval failure, not a missing key."""
    from vesk_agents.storage.providers.object_storage import ObjectStorageProvider

    json_provider = ObjectStorageProvider(s3_storage, prefix="p")
    manager = make_manager(json_provider)
    store(manager, "c1", "x")
    ObjectStorageProvider(s3_storage, prefix="p", use_json=False).store("t1:c1", "pickled")
    assert manager.get_output("c1", "t1") is None
    message = [m for level, m in log_records() if level == ERROR][-1]
    assert message.startswith("Storage error retrieving c1 from thread t1: Failed to retrieve data from object storage: ")
    assert list(manager._outputs["t1"]) == ["c1"]
    json_provider.store("t1:c1", "back")
    assert manager.get_output("c1", "t1").data == "back"


def test_get_output_turns_other_errors_into_none(make_manager, store, log_records):
    class Broken(InMemoryStorageProvider):
        def retrieve(self, key):
            raise ValueError("broken")

    manager = make_manager(Broken())
    store(manager, "c1", "x")
    assert manager.get_output("c1", "t1") is None
    assert (ERROR, "Unexpected error retrieving c1 from thread t1: broken") in log_records()
    assert list(manager._outputs["t1"]) == ["c1"]


# ---------------------------------------------------------------- has_outputs


def test_has_outputs(make_manager, store):
    manager = make_manager()
    assert manager.has_outputs() is False
    manager._outputs["empty"] = {}
    assert manager.has_outputs() is False and manager.has_outputs("") is False
    store(manager, "c1", "x", thread_id="t1")
    assert manager.has_outputs() is True and manager.has_outputs("") is True and manager.has_outputs(None) is True
    assert manager.has_outputs("t1") is True
    assert manager.has_outputs("t2") is False and manager.has_outputs("empty") is False


# ---------------------------------------------------------------- _calculate_size


class Circular(list):
    pass


def _self_containing():
    value = []
    value.append(value)
    return value


@pytest.mark.parametrize(
    "data, size",
    [
        ("héllo", 6),
        ({"a": 1}, 8),
        ([], 2),
        ({"a": "é"}, 15),
        ({"when": dt.datetime(2025, 1, 2, 3, 4, 5)}, len(json.dumps({"when": "2025-01-02 03:04:05"}))),
        ({1: None, True: 1.5, None: [float("nan")]}, len(json.dumps({1: None, True: 1.5, None: [float("nan")]}))),
        ({"emoji": "\U0001f600"}, len('{"emoji": "\\ud83d\\ude00"}')),
        ((1, 2), sys.getsizeof("(1, 2)")),
        (42, sys.getsizeof("42")),
        (None, sys.getsizeof("None")),
        (b"ab", sys.getsizeof("b'ab'")),
        ({(1, 2): "tuple key"}, sys.getsizeof(str({(1, 2): "tuple key"}))),
        ("\ud800", sys.getsizeof("\ud800")),
    ],
)
def test_calculate_size(make_manager, data, size):
    assert make_manager()._calculate_size(data) == size


def test_calculate_size_of_a_list_that_contains_itself(make_manager):
    value = _self_containing()
    assert make_manager()._calculate_size(value) == sys.getsizeof(str(value))


@pytest.mark.parametrize(
    "value",
    [
        {"nested": [{"k": "vé"}, 1.0, 1e300, -0.0, True, None, "\x00\x7f"], 2.5: "float key"},
        [dt.date(2025, 1, 1), {"set": {1}}, "tab\tquote\"back\\"],
        {"big": 10**30, "inf": float("inf")},
    ],
)
def test_calculate_size_is_the_length_of_the_json_text(make_manager, value):
    assert make_manager()._calculate_size(value) == len(json.dumps(value, default=str).encode("utf-8"))


def test_calculate_size_lets_a_failing_text_form_propagate(make_manager, store, log_records):
    class Unprintable:
        def __str__(self):
            raise ValueError("no text")

    manager = make_manager()
    with pytest.raises(ValueError, match="no text"):
        manager._calculate_size(Unprintable())
    with pytest.raises(ValueError):
        store(manager, "c1", Unprintable())
    assert (ERROR, "Failed to store tool output for c1 in thread t1: no text") in log_records()


# ---------------------------------------------------------------- the lock


def test_the_lock_is_held_for_the_whole_of_a_store_and_a_retrieval(make_manager, store):
    observed = []

    class Watching(InMemoryStorageProvider):
        def store(self, key, data):
            observed.append(("store", manager._lock._is_owned()))
            super().store(key, data)

        def retrieve(self, key):
            observed.append(("retrieve", manager._lock._is_owned()))
            return super().retrieve(key)

    manager = make_manager(Watching())
    store(manager, "c1", "x")
    manager.get_output("c1", "t1")
    manager.generate_summary(thread_id="t1")
    assert observed == [("store", True), ("retrieve", True), ("retrieve", True)]
    assert not manager._lock._is_owned()


def test_the_lock_is_reentrant(make_manager, store):
    manager = make_manager()
    with manager._lock:
        store(manager, "c1", "x")
        assert manager.has_outputs("t1")
        assert manager.get_output("c1", "t1").data == "x"


def test_another_thread_waits_for_a_store_in_progress(make_manager, store):
    entered, release = threading.Event(), threading.Event()

    class Slow(InMemoryStorageProvider):
        def store(self, key, data):
            entered.set()
            release.wait(5)
            super().store(key, data)

    manager = make_manager(Slow())
    writer = threading.Thread(target=store, args=(manager, "c1", "x"))
    writer.start()
    assert entered.wait(5)
    answers = []
    reader = threading.Thread(target=lambda: answers.append(manager.has_outputs("t1")))
    reader.start()
    reader.join(0.2)
    assert reader.is_alive() and answers == []
    release.set()
    writer.join(5)
    reader.join(5)
    assert answers == [True]


def test_concurrent_stores_from_many_threads(make_manager, store):
    manager = make_manager(max_stored_outputs=1000, cleanup_interval=7)

    def work(n):
        for i in range(50):
            store(manager, f"c{i}", i, thread_id=f"t{n}")

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert manager._call_count == 400
    assert sum(map(len, manager._outputs.values())) == 400
    assert manager._total_size_bytes == sum(manager._calculate_size(i) for i in range(50)) * 8
