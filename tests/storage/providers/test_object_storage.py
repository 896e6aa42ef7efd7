"""The object-storage provider over the MinIO client and a real S3-compatible server on loopback."""

import builtins
import datetime
import decimal
import inspect
import json
import logging
import math
import pickle

import pytest
import urllib3

from vesk_agents.storage.providers import object_storage
from vesk_agents.storage.providers.base import BaseStorageProvider, StorageError
from vesk_agents.storage.providers.object_storage import ObjectStorageProvider

LOGGER = "vesk_agents.storage.providers.object_storage"


@pytest.fixture
def provider(storage):
    return ObjectStorageProvider(client=storage, prefix="tool_outputs/")


@pytest.fixture
def pickle_provider(storage):
    return ObjectStorageProvider(client=storage, prefix="tool_outputs/", use_json=False)


def body_of(storage, object_key):
    return storage.get(object_key)


def records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


class RunsOnUnpickle:
    """A value whose unpickling runs code: what a writer to the bucket could plant."""

    def __reduce__(self):
        return (exec, ("import builtins; builtins._vesk_storage_unpickled = True",))


# ---------------------------------------------------------------- construction and keys


def test_constructor_defaults_and_fields(storage):
    provider = ObjectStorageProvider(storage)
    assert isinstance(provider, BaseStorageProvider)
    assert (provider.client, provider.prefix, provider.use_json) == (storage, "", True)
    assert list(inspect.signature(ObjectStorageProvider).parameters) == ["client", "prefix", "use_json"]
    assert provider._get_object_key("abc:call_1") == "abc:call_1"


@pytest.mark.parametrize(
    "prefix, normalised",
    [("data", "data/"), ("data///", "data/"), ("data/", "data/"), ("/", "/"), ("", ""), (None, "")],
)
def test_prefix_is_normalised(storage, prefix, normalised):
    provider = ObjectStorageProvider(client=storage, prefix=prefix)
    assert provider.prefix == normalised
    assert provider._get_object_key("k") == normalised + "k"


def test_storage_key_is_used_as_it_is(storage):
    provider = ObjectStorageProvider(client=storage, prefix="data")
    assert provider._get_object_key("/x") == "data//x"
    assert provider._get_object_key("abc:call_1") == "data/abc:call_1"


# ---------------------------------------------------------------- layout of a stored value


def test_json_layout(provider, storage, spy):
    uploads = spy(storage, "upload")
    value = {"b": 1, "a": [1.5, None, True], "text": "naïve €"}
    assert provider.store("thread:call_1", value) is None
    assert uploads == [((), {
        "object_key": "tool_outputs/thread:call_1",
        "file_stream": json.dumps(value).encode("utf-8"),
        "content_type": "application/json",
        "metadata": {"storage_key": "thread:call_1", "format": "json"},
    })]
    body = body_of(storage, "tool_outputs/thread:call_1")
    assert body == b'{"b": 1, "a": [1.5, null, true], "text": "na\\u00efve \\u20ac"}'
    stat = storage.client.stat_object(storage.bucket, "tool_outputs/thread:call_1")
    assert stat.content_type == "application/json"
    meta = {k.lower(): v for k, v in stat.metadata.items() if k.lower().startswith("x-amz-meta-")}
    assert meta == {"x-amz-meta-storage_key": "thread:call_1", "x-amz-meta-format": "json"}


def test_pickle_layout(pickle_provider, storage):
    value = {"when": datetime.datetime(2024, 5, 1, 12, 0), "ids": {1, 2}}
    pickle_provider.store("thread:call_2", value)
    assert body_of(storage, "tool_outputs/thread:call_2") == pickle.dumps(value)
    stat = storage.client.stat_object(storage.bucket, "tool_outputs/thread:call_2")
    assert stat.content_type == "application/octet-stream"
    assert stat.metadata["x-amz-meta-format"] == "pickle"
    assert stat.metadata["x-amz-meta-storage_key"] == "thread:call_2"


def test_store_logs_the_object_key_at_debug(provider, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        provider.store("k", "v")
    assert records(caplog) == [(logging.DEBUG, "Stored data to object storage: tool_outputs/k")]


# ---------------------------------------------------------------- JSON form


def test_json_round_trip_gives_plain_json_types(provider):
    provider.store("k", {"pair": (1, 2), "nested": {"1": [None, "é"]}, 3: "int key", True: "bool key"})
    assert provider.retrieve("k") == {"pair": [1, 2], "nested": {"1": [None, "é"]}, "3": "int key",
                                      "true": "bool key"}


def test_json_keeps_nan_and_infinities(provider):
    provider.store("k", [math.inf, -math.inf, math.nan])
    got = provider.retrieve("k")
    assert got[:2] == [math.inf, -math.inf] and math.isnan(got[2])


@pytest.mark.parametrize(
    "value, encoder_text",
    [
        ({"when": datetime.datetime(2024, 5, 1)}, "Object of type datetime is not JSON serializable"),
        ({"ids": {1, 2}}, "Object of type set is not JSON serializable"),
        ([decimal.Decimal("1.5")], "Object of type Decimal is not JSON serializable"),
        ({(1, 2): "tuple key"}, "keys must be str, int, float, bool or None, not tuple"),
    ],
)
def test_json_refuses_values_it_cannot_hold(provider, storage, value, encoder_text):
    with pytest.raises(StorageError) as caught:
        provider.store("k", value)
    assert str(caught.value) == f"Failed to store data in object storage: Failed to serialize data: {encoder_text}"
    assert isinstance(caught.value.__cause__, StorageError)
    assert isinstance(caught.value.__cause__.__cause__, TypeError)
    assert storage.object_exists("tool_outputs/k") is False


def test_json_refuses_a_value_that_contains_itself(provider):
    loop = []
    loop.append(loop)
    with pytest.raises(StorageError, match="Failed to serialize data: Circular reference detected"):
        provider.store("k", loop)


def test_json_mode_never_unpickles(provider, storage):
    body = pickle.dumps(RunsOnUnpickle())
    # Even an object that claims to be JSON is read as what its body is.
    storage.upload("tool_outputs/planted", body, content_type="application/json",
                   metadata={"storage_key": "planted", "format": "json"})
    with pytest.raises(StorageError) as caught:
        provider.retrieve("planted")
    assert str(caught.value).startswith(
        "Failed to retrieve data from object storage: Failed to deserialize data: the stored body is in pickle format"
    )
    assert not hasattr(builtins, "_vesk_storage_unpickled")


def test_json_mode_refuses_an_old_protocol_pickle_body(provider, storage):
    storage.upload("tool_outputs/old", pickle.dumps(RunsOnUnpickle(), protocol=0))
    with pytest.raises(StorageError, match="^Failed to retrieve data from object storage: Failed to deserialize "
                                           "data: "):
        provider.retrieve("old")
    assert not hasattr(builtins, "_vesk_storage_unpickled")


def test_json_mode_refuses_a_body_that_is_not_utf8(provider, storage):
    storage.upload("tool_outputs/bad", b"\xff\xfe{}")
    with pytest.raises(StorageError) as caught:
        provider.retrieve("bad")
    assert isinstance(caught.value.__cause__.__cause__, UnicodeDecodeError)


# ---------------------------------------------------------------- pickle form


@pytest.mark.parametrize(
    "value",
    [
        (1, "two", 3.0),
        {datetime.date(2024, 1, 2): {1, 2}},
        decimal.Decimal("10.25"),
        b"\x00raw bytes",
        frozenset({"a"}),
        None,
    ],
)
def test_pickle_round_trip_keeps_the_types(pickle_provider, value):
    pickle_provider.store("k", value)
    got = pickle_provider.retrieve("k")
    assert got == value and type(got) is type(value)


def test_pickle_mode_cannot_read_a_json_body(provider, pickle_provider):
    provider.store("k", {"a": 1})
    with pytest.raises(StorageError) as caught:
        pickle_provider.retrieve("k")
    assert str(caught.value).startswith("Failed to retrieve data from object storage: Failed to deserialize data: ")
    assert isinstance(caught.value.__cause__, StorageError)


def test_pickle_mode_refuses_what_pickle_cannot_serialise(pickle_provider):
    with pytest.raises(StorageError, match="^Failed to store data in object storage: Failed to serialize data: "):
        pickle_provider.store("k", lambda: None)


# ---------------------------------------------------------------- retrieve, exists, delete


def test_retrieve_of_a_missing_key(provider):
    with pytest.raises(KeyError) as caught:
        provider.retrieve("never")
    cause = caught.value.__cause__
    assert isinstance(cause, KeyError)
    assert caught.value.args == (f"Key 'never' not found in object storage: {cause}",)
    assert str(cause) == "\"Object with key 'tool_outputs/never' not found\""


def test_retrieve_failure_becomes_storage_error(provider, storage, stub_connection, s3_error):
    provider.store("k", 1)
    stub_connection(storage, lambda method, url: s3_error("AccessDenied", 403, method))
    with pytest.raises(StorageError) as caught:
        provider.retrieve("k")
    assert str(caught.value).startswith(
        "Failed to retrieve data from object storage: Failed to get object 'tool_outputs/k': "
    )
    assert isinstance(caught.value.__cause__, ConnectionError)


def test_store_failure_becomes_storage_error(provider, storage, stub_connection, network_error):
    stub_connection(storage, lambda method, url: network_error())
    with pytest.raises(StorageError) as caught:
        provider.store("k", 1)
    assert str(caught.value).startswith(
        "Failed to store data in object storage: A network error occurred during object upload: "
    )
    assert isinstance(caught.value.__cause__, ConnectionError)


def test_exists(provider):
    provider.store("here", 1)
    assert provider.exists("here") is True
    assert provider.exists("absent") is False


def test_exists_failure_is_logged_and_answers_false(provider, storage, stub_connection, network_error, caplog):
    stub_connection(storage, lambda method, url: network_error())
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert provider.exists("k") is False
    [(level, message)] = records(caplog)
    assert level == logging.WARNING
    assert message.startswith("Failed to check object existence: A network error occurred while checking ")
    assert "tool_outputs/k" not in message


def test_delete(provider, storage, caplog):
    provider.store("k", 1)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert provider.delete("k") is None
        assert provider.delete("never") is None
    assert storage.object_exists("tool_outputs/k") is False
    assert records(caplog) == [
        (logging.DEBUG, "Deleted object: tool_outputs/k"),
        (logging.DEBUG, "Deleted object: tool_outputs/never"),
    ]


def test_delete_failure_is_logged_not_raised(provider, storage, stub_connection, s3_error, caplog):
    stub_connection(storage, lambda method, url: s3_error("AccessDenied", 403, method))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert provider.delete("k") is None
    [(level, message)] = records(caplog)
    assert level == logging.WARNING
    assert message.startswith("Failed to delete object tool_outputs/k: Failed to delete object 'tool_outputs/k': ")


# ---------------------------------------------------------------- unsupported operations


@pytest.mark.parametrize("prefix", [(), ("",), ("tool_outputs/",)])
def test_list_keys_is_not_supported(provider, storage, stub_connection, prefix):
    stub = stub_connection(storage)
    with pytest.raises(NotImplementedError) as caught:
        provider.list_keys(*prefix)
    assert str(caught.value) == "list_keys not yet implemented for object storage"
    assert stub.calls == []


def test_clear_is_refused_after_a_warning(provider, storage, stub_connection, caplog):
    provider.store("kept", 1)
    stub = stub_connection(storage)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(NotImplementedError) as caught:
            provider.clear()
    assert str(caught.value) == "Batch clear not implemented for safety reasons"
    assert records(caplog) == [(logging.WARNING, "clear() not implemented for object storage - too dangerous")]
    assert stub.calls == []
    assert provider.retrieve("kept") == 1


# ---------------------------------------------------------------- presigned URLs


def test_presigned_url_reads_the_stored_body(provider, storage, spy):
    provider.store("k", {"a": 1})
    calls = spy(storage, "generate_presigned_url")
    url = provider.get_presigned_url("k")
    assert calls == [((), {"object_key": "tool_outputs/k", "expires": 24})]
    response = urllib3.request("GET", url, retries=False)
    assert (response.status, response.data) == (200, b'{"a": 1}')
    provider.get_presigned_url("k", 2)
    assert calls[1][1]["expires"] == 2


def test_presigned_url_failure_becomes_storage_error(provider):
    with pytest.raises(StorageError) as caught:
        provider.get_presigned_url("k", 0)
    assert str(caught.value) == "Failed to generate presigned URL: Expiration time must be positive"
    assert isinstance(caught.value.__cause__, ValueError)


# ---------------------------------------------------------------- fields changed on a live provider


def test_switching_the_format_on_a_live_provider(provider, storage):
    provider.store("k", (1, 2))
    provider.use_json = False
    with pytest.raises(StorageError, match="Failed to deserialize data: "):
        provider.retrieve("k")
    provider.store("k2", (1, 2))
    assert provider.retrieve("k2") == (1, 2)
    assert storage.client.stat_object(storage.bucket, "tool_outputs/k2").metadata["x-amz-meta-format"] == "pickle"


def test_prefix_assigned_later_is_used_exactly(provider, storage):
    provider.prefix = "raw"
    provider.store("k", 1)
    assert provider._get_object_key("k") == "rawk"
    assert storage.object_exists("rawk")
