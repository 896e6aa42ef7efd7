"""The module level of tool_output_management and its records: ToolOutputConfig, ToolOutput, StoreOutputParams."""

import dataclasses
import datetime as dt
import inspect
import logging

import pytest

from vesk_agents.storage.providers.base import StorageError
from vesk_agents.storage.providers.memory import InMemoryStorageProvider
from vesk_agents.utils.langgraph import tool_output_management as tom
from vesk_agents.utils.langgraph.tool_output_management import StoreOutputParams, ToolOutput, ToolOutputConfig

T0 = dt.datetime(2025, 1, 1, 12, 0, 0)


def record(data=None, call_id="c1", **fields):
    values = dict(call_id=call_id, tool_name="tool", timestamp=T0, size_bytes=3, tool_args={"q": 1}, data=data)
    values.update(fields)
    return ToolOutput(**values)


class RecordingProvider(InMemoryStorageProvider):
    """The in-memory provider, recording the keys it is asked to retrieve."""

    def __init__(self):
        super().__init__()
        self.retrieved = []

    def retrieve(self, key):
        self.retrieved.append(key)
        return super().retrieve(key)


# ---------------------------------------------------------------- module level


def test_constants_and_logger():
    assert (tom.STRING_TRUNCATION_LENGTH, tom.MAX_TOOL_ARGS_DISPLAY, tom.DATA_PREVIEW_TRUNCATION_LENGTH) == (100, 5, 150)
    assert tom.TOOL_OUTPUT_REFERENCE_PREFIX == "$tool_output."
    assert isinstance(tom.logger, logging.Logger)
    assert tom.logger.name == "vesk_agents.utils.langgraph.tool_output_management"
    assert not hasattr(tom, "__all__")


def test_definition_order():
    names = [
        "logger",
        "STRING_TRUNCATION_LENGTH",
        "MAX_TOOL_ARGS_DISPLAY",
        "DATA_PREVIEW_TRUNCATION_LENGTH",
        "TOOL_OUTPUT_REFERENCE_PREFIX",
        "ToolReferenceError",
        "ToolOutputConfig",
        "ToolOutput",
        "StoreOutputParams",
        "ToolOutputManager",
        "ToolReferenceResolver",
    ]
    defined = [n for n in vars(tom) if n in names]
    assert defined == names
    for name in names[5:]:
        cls = getattr(tom, name)
        assert (cls.__module__, cls.__qualname__) == (tom.__name__, name)
    assert tom.ToolOutputManager.__bases__ == (object,)
    assert tom.ToolReferenceResolver.__bases__ == (object,)
    assert tom.ToolReferenceError.__bases__ == (Exception,)


# ---------------------------------------------------------------- the records


@pytest.mark.parametrize(
    "cls, fields",
    [
        (ToolOutputConfig, ["max_stored_outputs", "max_age_minutes", "cleanup_interval", "storage_provider"]),
        (
            ToolOutput,
            ["call_id", "tool_name", "timestamp", "size_bytes", "tool_args", "data", "data_description", "tags",
             "agent_name"],
        ),
        (
            StoreOutputParams,
            ["call_id", "tool_name", "data", "tool_args", "thread_id", "description", "tags", "agent_name"],
        ),
    ],
)
def test_records_are_plain_data_classes(cls, fields):
    assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(cls)] == fields
    assert list(inspect.signature(cls).parameters) == fields
    params = cls.__dataclass_params__
    assert (params.frozen, params.eq, params.order) == (False, True, False)
    assert cls.__hash__ is None


def test_config_defaults():
    config = ToolOutputConfig()
    assert (config.max_stored_outputs, config.max_age_minutes, config.cleanup_interval) == (100, 60, 20)
    assert config.storage_provider is None
    assert repr(config) == (
        "ToolOutputConfig(max_stored_outputs=100, max_age_minutes=60, cleanup_interval=20, storage_provider=None)"
    )


def test_store_params_take_positions_and_keywords_and_keep_objects():
    args = {"a": [1]}
    params = StoreOutputParams("c1", "tool", {"x": 1}, args, "t1")
    assert (params.description, params.tags, params.agent_name) == (None, None, None)
    assert params.tool_args is args
    assert params == StoreOutputParams(call_id="c1", tool_name="tool", data={"x": 1}, tool_args={"a": [1]}, thread_id="t1")
    with pytest.raises(TypeError, match="thread_id"):
        StoreOutputParams("c1", "tool", 1, {})


def test_records_compare_by_fields_and_are_unhashable():
    assert record("x") == record("x")
    assert record("x") != record("y")
    with pytest.raises(TypeError):
        hash(record())
    with pytest.raises(TypeError):
        {record()}


def test_records_accept_any_values():
    odd = ToolOutputConfig(max_stored_outputs="many", max_age_minutes=None, cleanup_interval=-1, storage_provider=0)
    assert odd.max_stored_outputs == "many"
    assert ToolOutput(1, 2, 3, 4, 5).call_id == 1


# ---------------------------------------------------------------- is_metadata_only


@pytest.mark.parametrize("data, metadata_only", [(None, True), (0, False), ("", False), ([], False), ({"a": 1}, False)])
def test_is_metadata_only_is_an_identity_test(data, metadata_only):
    assert record(data).is_metadata_only is metadata_only
    assert isinstance(inspect.getattr_static(ToolOutput, "is_metadata_only"), property)


# ---------------------------------------------------------------- is_expired


def test_is_expired_is_strictly_older_than_the_span(clock):
    out = record(timestamp=clock.now)
    clock.advance(minutes=30)
    assert out.is_expired(dt.timedelta(minutes=30)) is False
    assert out.is_expired(dt.timedelta(minutes=29, seconds=59)) is True
    assert out.is_expired(dt.timedelta(0)) is True


def test_a_future_timestamp_never_expires(clock):
    assert record(timestamp=clock.now + dt.timedelta(hours=1)).is_expired(dt.timedelta(0)) is False


def test_is_expired_reads_the_wall_clock():
    assert record(timestamp=dt.datetime.now() - dt.timedelta(minutes=2)).is_expired(dt.timedelta(minutes=1)) is True
    assert record(timestamp=dt.datetime.now()).is_expired(dt.timedelta(hours=1)) is False


def test_is_expired_with_an_aware_timestamp_propagates_the_error():
    with pytest.raises(TypeError):
        record(timestamp=dt.datetime.now(dt.timezone.utc)).is_expired(dt.timedelta(minutes=1))


# ---------------------------------------------------------------- get_data_preview


@pytest.mark.parametrize(
    "data, max_length, preview",
    [
        ("a" * 10, 10, "a" * 10),
        ("a" * 11, 10, "a" * 10 + "..."),
        ("abc", 0, "..."),
        ("", 0, ""),
        (0, 200, "0"),
        ({"k": "v", "n": 1}, 200, "{'k': 'v', 'n': 1}"),
        ([1, 2, 3], 4, "[1, ..."),
        ("é" * 5, 3, "ééé..."),
    ],
)
def test_preview_of_loaded_data(data, max_length, preview):
    assert record(data).get_data_preview(max_length) == preview


def test_preview_defaults_to_200_characters():
    assert record("x" * 201).get_data_preview() == "x" * 200 + "..."
    assert inspect.signature(ToolOutput.get_data_preview).parameters["max_length"].default == 200


def test_preview_of_loaded_data_lets_a_failing_conversion_propagate():
    class Unprintable:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        record(Unprintable()).get_data_preview(10)


@pytest.mark.parametrize("with_provider, thread_id", [(False, "t1"), (True, None), (False, None)])
def test_metadata_only_preview_without_provider_or_thread_is_none(with_provider, thread_id):
    provider = RecordingProvider()
    provider.store("t1:c1", "abc")
    assert record().get_data_preview(10, provider if with_provider else None, thread_id) is None
    assert provider.retrieved == []


def test_metadata_only_preview_reads_the_provider(provider):
    provider.store("t1:c1", "abc")
    out = record()
    assert out.get_data_preview(200, provider, "t1") == "abc"
    assert out.data is None
    provider.store("t1:c1", "x" * 20)
    assert out.get_data_preview(5, provider, "t1") == "xxxxx..."
    assert out.get_data_preview(5, provider, "t2") is None


def test_metadata_only_preview_with_an_empty_thread_id():
    provider = RecordingProvider()
    provider.store(":c1", "abc")
    assert record().get_data_preview(200, provider, "") == "abc"
    assert provider.retrieved == [":c1"]


def test_metadata_only_preview_turns_storage_failures_into_none():
    class Failing(InMemoryStorageProvider):
        def retrieve(self, key):
            raise StorageError("down")

    assert record().get_data_preview(200, Failing(), "t1") is None


def test_metadata_only_preview_lets_cancellation_through():
    import asyncio

    class Cancelled(InMemoryStorageProvider):
        def retrieve(self, key):
            raise asyncio.CancelledError()

    with pytest.raises(asyncio.CancelledError):
        record().get_data_preview(200, Cancelled(), "t1")


# ---------------------------------------------------------------- with_data


def test_with_data_makes_a_new_record_sharing_the_containers():
    source = record(tags=["a"], data_description="d", agent_name="agent")
    loaded = source.with_data({"v": 1})
    assert type(loaded) is ToolOutput
    assert loaded is not source
    assert loaded.data == {"v": 1}
    assert dataclasses.replace(loaded, data=None) == source
    assert loaded.tool_args is source.tool_args and loaded.tags is source.tags
    assert source.data is None and source.is_metadata_only
    assert source.with_data(None).is_metadata_only


def test_with_data_on_a_derived_record_yields_a_plain_record():
    @dataclasses.dataclass
    class Derived(ToolOutput):
        extra: int = 0

    loaded = Derived("c1", "tool", T0, 1, {}).with_data(5)
    assert type(loaded) is ToolOutput and loaded.data == 5
