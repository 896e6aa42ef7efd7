"""ToolOutputManager upkeep: removing one output, eviction, expiry, clear_all and the statistics."""

import logging

import pytest

from vesk_agents.storage.providers.base import StorageError
from vesk_agents.storage.providers.memory import InMemoryStorageProvider

import s3_server

DEBUG, INFO, WARNING, ERROR = logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR


class RecordingDeletes(InMemoryStorageProvider):
    """The in-memory provider recording its deletes; `fail_delete` makes delete raise, `clear_error` clear."""

    def __init__(self, fail_delete=None, clear_error=None):
        super().__init__()
        self.deleted = []
        self.fail_delete = fail_delete
        self.clear_error = clear_error

    def delete(self, key):
        self.deleted.append(key)
        if self.fail_delete is not None and key in self.fail_delete:
            raise StorageError(f"cannot delete {key}")
        super().delete(key)

    def clear(self):
        if self.clear_error is not None:
            raise self.clear_error
        super().clear()


def keys_of(manager):
    return {thread: list(entry) for thread, entry in manager._outputs.items()}


# ---------------------------------------------------------------- _cleanup_single_output


def test_removing_an_output_everywhere(make_manager, store, provider):
    manager = make_manager(provider)
    store(manager, "c1", "aaa")
    store(manager, "c2", "bb")
    manager._cleanup_single_output("c1", "t1")
    assert keys_of(manager) == {"t1": ["c2"]}
    assert manager._total_size_bytes == 2
    with pytest.raises(KeyError):
        provider.retrieve("t1:c1")
    manager._cleanup_single_output("c2", "t1")
    assert manager._outputs == {} and manager._total_size_bytes == 0
    assert manager.has_outputs("t1") is False


def test_removing_an_unknown_output_still_deletes_its_key(make_manager, store):
    provider = RecordingDeletes()
    manager = make_manager(provider)
    store(manager, "c1", "x")
    manager._cleanup_single_output("nope", "t9")
    assert provider.deleted == ["t9:nope"]
    assert keys_of(manager) == {"t1": ["c1"]} and manager._total_size_bytes == 1
    assert "t9" not in manager._outputs


def test_a_failing_delete_is_a_warning(make_manager, store, log_records):
    manager = make_manager(RecordingDeletes(fail_delete={"t1:c1"}))
    store(manager, "c1", "xyz")
    manager._cleanup_single_output("c1", "t1")
    assert log_records()[-1] == (WARNING, "Failed to delete c1 from thread t1 storage: cannot delete t1:c1")
    assert manager._outputs == {} and manager._total_size_bytes == 0


# ---------------------------------------------------------------- _evict_oldest


def test_eviction_takes_the_earliest_timestamp(make_manager, store, clock, log_records):
    manager = make_manager()
    store(manager, "late", 1, thread_id="t1")
    clock.advance(seconds=-10)
    store(manager, "early", 2, thread_id="t2")
    clock.advance(seconds=5)
    store(manager, "middle", 3, thread_id="t1")
    manager._evict_oldest()
    assert keys_of(manager) == {"t1": ["late", "middle"]}
    assert log_records()[-1] == (DEBUG, "Evicted oldest output: early from thread t2")


def test_eviction_among_equal_timestamps_takes_the_first_seen(make_manager, store, clock):
    manager = make_manager()
    store(manager, "a", 1, thread_id="t2")
    store(manager, "b", 2, thread_id="t1")
    store(manager, "c", 3, thread_id="t2")
    manager._evict_oldest()
    assert keys_of(manager) == {"t2": ["c"], "t1": ["b"]}
    manager._evict_oldest()
    assert keys_of(manager) == {"t1": ["b"]}


def test_eviction_passes_over_empty_threads_and_an_empty_store(make_manager, store, log_records):
    manager = make_manager()
    manager._evict_oldest()
    assert log_records() == []
    manager._outputs["empty"] = {}
    store(manager, "c1", 1)
    manager._evict_oldest()
    assert keys_of(manager) == {"empty": []}


@pytest.mark.parametrize("thread_id, call_id", [("", "c1"), ("t1", "")])
def test_eviction_skips_a_candidate_with_an_empty_id(make_manager, store, thread_id, call_id, log_records):
    manager = make_manager()
    store(manager, call_id, 1, thread_id=thread_id)
    manager._evict_oldest()
    assert keys_of(manager) == {thread_id: [call_id]}
    assert not any(m.startswith("Evicted") for _, m in log_records())


# ---------------------------------------------------------------- _cleanup_expired


def test_expiry_pass(make_manager, store, clock, log_records):
    manager = make_manager(max_age_minutes=60, cleanup_interval=0)
    store(manager, "old1", 1, thread_id="t1")
    store(manager, "old2", 2, thread_id="t2")
    clock.advance(minutes=1)
    store(manager, "edge", 3, thread_id="t1")
    clock.advance(minutes=5)
    store(manager, "fresh", 4, thread_id="t2")
    clock.advance(minutes=60)  # old: 66 min, edge: 65, fresh: 60 exactly
    manager._cleanup_expired()
    assert keys_of(manager) == {"t2": ["fresh"]}
    assert log_records()[-4:] == [
        (DEBUG, "Cleaned up expired output: old1 from thread t1"),
        (DEBUG, "Cleaned up expired output: edge from thread t1"),
        (DEBUG, "Cleaned up expired output: old2 from thread t2"),
        (DEBUG, "Cleaned up 3 expired outputs across all threads"),
    ]


def test_an_output_61_minutes_old_goes_and_one_60_minutes_old_stays(make_manager, store, clock):
    manager = make_manager(cleanup_interval=0)
    store(manager, "a", 1)
    clock.advance(minutes=1)
    store(manager, "b", 2)
    clock.advance(minutes=60)
    manager._cleanup_expired()
    assert keys_of(manager) == {"t1": ["b"]}


def test_an_expiry_pass_that_drops_nothing_logs_nothing(make_manager, store, clock, log_records):
    manager = make_manager(cleanup_interval=0)
    store(manager, "a", 1)
    manager._outputs["empty"] = {}
    before = log_records()
    manager._cleanup_expired()
    assert log_records() == before
    assert keys_of(manager) == {"t1": ["a"], "empty": []}


def test_expiry_runs_inside_the_store_that_reaches_the_interval(make_manager, store, clock):
    manager = make_manager(max_age_minutes=10, cleanup_interval=3)
    store(manager, "a", 1)
    store(manager, "b", 2)
    clock.advance(minutes=11)
    store(manager, "c", 3)
    assert keys_of(manager) == {"t1": ["c"]}


def test_a_max_age_of_zero_can_drop_the_output_just_stored(make_manager, store, monkeypatch):
    import datetime as dt

    from vesk_agents.utils.langgraph import tool_output_management as tom

    ticks = iter(dt.datetime(2025, 1, 1, 0, 0, 0, n) for n in range(1000))

    class Ticking(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return next(ticks)

    monkeypatch.setattr(tom, "datetime", Ticking)
    manager = make_manager(max_age_minutes=0, cleanup_interval=1)
    store(manager, "a", 1)
    assert manager.has_outputs() is False


# ---------------------------------------------------------------- clear_all


def test_clear_all_in_memory(make_manager, store, log_records):
    manager = make_manager()
    store(manager, "a", 1, thread_id="t1")
    store(manager, "b", 2, thread_id="t2")
    manager._outputs["empty"] = {}
    manager.clear_all()
    assert manager._outputs == {} and manager._total_size_bytes == 0
    assert manager._storage_provider.count == 0
    assert manager._call_count == 2
    assert log_records()[-1] == (INFO, "Cleared all stored outputs")


def test_clear_all_with_object_storage_deletes_key_by_key(make_manager, store, object_provider, s3_storage, caplog,
                                                          log_records):
    caplog.set_level(logging.DEBUG)
    manager = make_manager(object_provider, cleanup_interval=3)
    store(manager, "a", 1, thread_id="t1")
    store(manager, "b", 2, thread_id="t2")
    object_provider.store("unindexed", "stays")
    manager.clear_all()
    assert s3_server.object_keys(s3_storage) == ["tool_outputs/unindexed"]
    messages = [r.getMessage() for r in caplog.records]
    assert messages.index("clear() not implemented for object storage - too dangerous") < messages.index(
        "Deleted object: tool_outputs/t1:a") < messages.index("Deleted object: tool_outputs/t2:b") < messages.index(
        "Cleared all stored outputs")
    assert manager._outputs == {} and manager._total_size_bytes == 0
    # The store count goes on from before the clear: the third store sweeps.
    swept = []
    manager._cleanup_expired = lambda: swept.append(manager._call_count)
    store(manager, "c", 3)
    assert swept == [3]


def test_clear_all_fallback_goes_on_after_a_failing_delete(make_manager, store, log_records):
    provider = RecordingDeletes(fail_delete={"t1:a"}, clear_error=NotImplementedError("no"))
    manager = make_manager(provider)
    store(manager, "a", 1)
    store(manager, "b", 2)
    manager.clear_all()
    assert provider.deleted == ["t1:a", "t1:b"]
    assert (WARNING, "Failed to delete a from thread t1 during clear_all: cannot delete t1:a") in log_records()
    assert manager._outputs == {}


def test_clear_all_when_clear_fails_otherwise(make_manager, store, log_records):
    provider = RecordingDeletes(clear_error=StorageError("bucket gone"))
    manager = make_manager(provider)
    store(manager, "a", 1)
    manager.clear_all()
    assert provider.deleted == []
    assert log_records()[-2:] == [(ERROR, "Failed to clear storage: bucket gone"), (INFO, "Cleared all stored outputs")]
    assert manager._outputs == {} and manager._total_size_bytes == 0


# ---------------------------------------------------------------- get_storage_stats


def test_stats_of_a_new_manager(make_manager):
    stats = make_manager().get_storage_stats()
    assert list(stats.items()) == [
        ("total_outputs", 0),
        ("total_size_bytes", 0),
        ("external_storage_count", 0),
        ("memory_storage_count", 0),
        ("storage_provider_type", "InMemoryStorageProvider"),
    ]


def test_stats_with_object_storage(make_manager, store, object_provider):
    manager = make_manager(object_provider)
    for call_id in ["a", "b", "c"]:
        store(manager, call_id, "xy")
    manager._outputs["empty"] = {}
    assert manager.get_storage_stats() == {
        "total_outputs": 3,
        "total_size_bytes": 6,
        "external_storage_count": 3,
        "memory_storage_count": 0,
        "storage_provider_type": "ObjectStorageProvider",
    }


def test_stats_in_memory_count_memory(make_manager, store):
    manager = make_manager()
    store(manager, "a", "xyz", thread_id="t1")
    store(manager, "b", "xyz", thread_id="t2")
    stats = manager.get_storage_stats()
    assert (stats["total_outputs"], stats["external_storage_count"], stats["memory_storage_count"]) == (2, 0, 2)


def test_clear_all_and_the_statistics_hold_the_lock(make_manager, store):
    observed = []

    class Watching(InMemoryStorageProvider):
        def clear(self):
            observed.append(manager._lock._is_owned())
            super().clear()

    manager = make_manager(Watching())
    store(manager, "a", 1)
    real_is_external = manager._is_external_storage
    manager._is_external_storage = lambda: observed.append(manager._lock._is_owned()) or real_is_external()
    manager.clear_all()
    manager.get_storage_stats()
    assert observed == [True, True]
    assert not manager._lock._is_owned()
