"""The MinIO client against a real S3-compatible server on loopback: settings, set-up, bucket check and
object operations. A stand-in connection answers only what the server cannot produce (refusals,
dropped connections)."""

import dataclasses
import datetime
import io
import urllib.parse

import pytest
import urllib3
from minio import Minio
from minio.error import S3Error

from vesk_agents.storage.base import BaseObjectStorageClient
from vesk_agents.storage.clients import minio_client
from vesk_agents.storage.clients.minio_client import MinioConfig, MinioObjectStorage

INCOMPLETE = (
    "MinIO configuration incomplete. Required environment variables: OBJECT_STORAGE_URL, OBJECT_STORAGE_USER, "
    "OBJECT_STORAGE_PASSWORD, OBJECT_STORAGE_BUCKET"
)
REQUIRED = ("OBJECT_STORAGE_URL", "OBJECT_STORAGE_USER", "OBJECT_STORAGE_PASSWORD", "OBJECT_STORAGE_BUCKET")


@pytest.fixture
def unchecked(minio_config):
    """A client whose bucket has not been checked (nor created)."""
    return MinioObjectStorage(minio_config, ensure_bucket=False)


def fetch(url):
    return urllib3.request("GET", url, retries=False)


# ---------------------------------------------------------------- constants and settings


def test_error_code_constants():
    assert minio_client.S3_ERR_NO_SUCH_KEY == "NoSuchKey"
    assert minio_client.S3_ERR_NO_SUCH_BUCKET == "NoSuchBucket"
    assert minio_client.S3_ERR_ACCESS_DENIED == "AccessDenied"


def test_config_record_fields_and_value_semantics():
    assert [f.name for f in dataclasses.fields(MinioConfig)] == [
        "endpoint", "access_key", "secret_key", "bucket", "secure"
    ]
    config = MinioConfig("h:1", "user", "pw", "bkt")
    assert config.secure is True
    assert config == MinioConfig("h:1", "user", "pw", "bkt", True)
    assert config != MinioConfig("h:1", "user", "other", "bkt", True)


def test_config_text_form_hides_the_secret_key():
    config = MinioConfig("h:1", "user", "very-secret-value", "bkt")
    for shown in (repr(config), str(config), f"{config}"):
        assert "very-secret-value" not in shown
        assert "user" in shown and "bkt" in shown


def test_from_env_reads_the_variables_unchanged(monkeypatch):
    monkeypatch.setenv("OBJECT_STORAGE_URL", "http://127.0.0.1:9000/path")
    monkeypatch.setenv("OBJECT_STORAGE_USER", " user ")
    monkeypatch.setenv("OBJECT_STORAGE_PASSWORD", "pw")
    monkeypatch.setenv("OBJECT_STORAGE_BUCKET", "Bkt")
    config = MinioConfig.from_env()
    assert config == MinioConfig("http://127.0.0.1:9000/path", " user ", "pw", "Bkt", True)


@pytest.mark.parametrize("missing", REQUIRED)
@pytest.mark.parametrize("how", ["unset", "empty"])
@pytest.mark.parametrize("secure", [None, "true", "garbage"])
def test_from_env_requires_all_four_variables(monkeypatch, missing, how, secure):
    for name in REQUIRED:
        monkeypatch.setenv(name, "value")
    if how == "unset":
        monkeypatch.delenv(missing)
    else:
        monkeypatch.setenv(missing, "")
    if secure is not None:
        monkeypatch.setenv("OBJECT_STORAGE_SECURE", secure)
    with pytest.raises(ValueError) as caught:
        MinioConfig.from_env()
    assert str(caught.value) == INCOMPLETE


@pytest.mark.parametrize(
    "value, secure",
    [
        (None, True),
        ("TRUE", True),
        ("Yes", True),
        ("1", True),
        ("on", True),
        (" true", True),  # trimmed: a stray blank must not turn TLS off
        ("on\n", True),
        ("false", False),
        ("0", False),
        ("off", False),
        ("", False),
        ("enabled", False),
    ],
)
def test_from_env_secure_flag(monkeypatch, value, secure):
    for name in REQUIRED:
        monkeypatch.setenv(name, "value")
    if value is not None:
        monkeypatch.setenv("OBJECT_STORAGE_SECURE", value)
    assert MinioConfig.from_env().secure is secure


# ---------------------------------------------------------------- construction


def test_client_is_a_contract_client_with_its_attributes(storage, minio_config):
    assert isinstance(storage, BaseObjectStorageClient)
    assert storage.config is minio_config
    assert isinstance(storage.client, Minio)
    assert storage.bucket == minio_config.bucket
    assert storage._bucket_exists is True


def test_library_client_gets_exactly_the_four_settings(monkeypatch):
    seen = []

    def recording_minio(*args, **kwargs):
        seen.append((args, kwargs))
        return object()

    monkeypatch.setattr(minio_client, "Minio", recording_minio)
    config = MinioConfig("https://127.0.0.1:9000", "user", "pw", "bkt", False)
    storage = MinioObjectStorage(config, ensure_bucket=False)
    assert seen == [((), {"endpoint": "https://127.0.0.1:9000", "access_key": "user", "secret_key": "pw",
                         "secure": False})]
    assert storage._bucket_exists is None


def test_config_from_environment_when_none_given(object_storage_env, bucket_name):
    storage = MinioObjectStorage()
    assert storage.bucket == bucket_name
    assert storage.config.secure is False
    assert storage.client.bucket_exists(bucket_name)


def test_constructor_without_settings_raises_the_config_error():
    with pytest.raises(ValueError) as caught:
        MinioObjectStorage()
    assert str(caught.value) == INCOMPLETE


def test_library_rejection_of_the_endpoint_passes_unchanged(s3_endpoint):
    with pytest.raises(ValueError, match="path in endpoint is not allowed"):
        MinioObjectStorage(MinioConfig(f"{s3_endpoint}/sub", "a", "b", "bkt", False))


# ---------------------------------------------------------------- bucket check


def test_ensure_bucket_false_makes_no_request_until_the_first_upload(unchecked, stub_connection, bucket_name):
    assert unchecked._bucket_exists is None
    stub = stub_connection(unchecked)
    assert stub.calls == []
    assert unchecked.upload("k", b"data") == "k"
    assert unchecked._bucket_exists is True
    assert unchecked.client.bucket_exists(bucket_name)
    assert unchecked.get("k") == b"data"


def test_existing_bucket_is_tested_once_and_not_created(storage, minio_config, spy):
    fresh = MinioObjectStorage(minio_config, ensure_bucket=False)
    exists_calls = spy(fresh.client, "bucket_exists")
    make_calls = spy(fresh.client, "make_bucket")
    fresh._ensure_bucket_exists()
    assert exists_calls == [((minio_config.bucket,), {})]
    assert make_calls == []
    assert fresh._bucket_exists is True
    fresh._ensure_bucket_exists()
    fresh.upload("k", b"x")
    assert len(exists_calls) == 1


def test_missing_bucket_is_created_once(unchecked, spy, bucket_name):
    make_calls = spy(unchecked.client, "make_bucket")
    unchecked._ensure_bucket_exists()
    unchecked._ensure_bucket_exists()
    assert make_calls == [((bucket_name,), {})]
    assert unchecked._bucket_exists is True
    assert unchecked.client.bucket_exists(bucket_name)


def access_denied_for(s3_error, method_wanted):
    return lambda method, url: s3_error("AccessDenied", 403, method) if method == method_wanted else None


def test_denied_creation_raises_permission_error_and_is_not_retried(unchecked, stub_connection, s3_error,
                                                                     bucket_name):
    stub = stub_connection(unchecked, access_denied_for(s3_error, "PUT"))
    with pytest.raises(PermissionError) as caught:
        unchecked._ensure_bucket_exists()
    assert str(caught.value) == (
        f"Access denied: Insufficient permissions to create bucket '{bucket_name}'. "
        "Please check your AWS/MinIO user permissions."
    )
    assert isinstance(caught.value.__cause__, S3Error)
    assert caught.value.__cause__.code == "AccessDenied"
    assert unchecked._bucket_exists is False
    before = len(stub.calls)
    unchecked._ensure_bucket_exists()
    assert len(stub.calls) == before


def test_denied_existence_test_raises_permission_error_and_leaves_state_unknown(unchecked, stub_connection,
                                                                                s3_error, bucket_name):
    stub_connection(unchecked, lambda method, url: s3_error("AccessDenied", 403, method))
    with pytest.raises(PermissionError, match=f"create bucket '{bucket_name}'") as caught:
        unchecked._ensure_bucket_exists()
    assert isinstance(caught.value.__cause__, S3Error)
    assert unchecked._bucket_exists is None


def test_other_s3_error_raises_connection_error_with_the_error_text(unchecked, stub_connection, s3_error,
                                                                   bucket_name):
    stub_connection(unchecked, lambda method, url: s3_error("InternalError", 409, method) if method == "PUT" else None)
    with pytest.raises(ConnectionError) as caught:
        unchecked._ensure_bucket_exists()
    cause = caught.value.__cause__
    assert isinstance(cause, S3Error) and cause.code == "InternalError"
    assert str(caught.value) == f"Failed to create bucket '{bucket_name}': {cause}"
    assert unchecked._bucket_exists is False


def test_network_error_of_the_check_passes_unchanged_from_constructor(monkeypatch, minio_config, network_error):
    def minio_with_dropped_connection(**kwargs):
        client = Minio(**kwargs)
        client._http = type("Dropped", (), {"urlopen": lambda self, *a, **k: (_ for _ in ()).throw(network_error()),
                                            "clear": lambda self: None})()
        return client

    monkeypatch.setattr(minio_client, "Minio", minio_with_dropped_connection)
    with pytest.raises(urllib3.exceptions.ProtocolError):
        MinioObjectStorage(minio_config)


def test_network_error_of_the_check_passes_unchanged_from_upload(unchecked, stub_connection, network_error):
    stub = stub_connection(unchecked, lambda method, url: network_error())
    with pytest.raises(urllib3.exceptions.ProtocolError):
        unchecked.upload("k", b"data")
    assert unchecked._bucket_exists is None
    assert all(path != f"/{unchecked.bucket}/k" for _, path in stub.calls)


# ---------------------------------------------------------------- preparing upload data


def test_byte_string_becomes_a_new_stream_at_its_start(storage):
    stream, length = storage._prepare_file_stream(b"hello")
    assert isinstance(stream, io.BytesIO)
    assert (stream.tell(), length, stream.read()) == (0, 5, b"hello")


def test_stream_at_its_start_is_measured_without_reading(storage):
    source = io.BytesIO(b"0123456789")
    stream, length = storage._prepare_file_stream(source)
    assert stream is source
    assert (length, source.tell()) == (10, 0)


def test_stream_part_way_is_measured_to_its_end_from_where_it_stands(storage):
    source = io.BytesIO(b"0123456789")
    source.seek(4)
    stream, length = storage._prepare_file_stream(source)
    assert stream is source
    assert (length, source.tell()) == (6, 4)


class Unseekable(io.RawIOBase):
    def readable(self):
        return True


@pytest.mark.parametrize("data", [b"", io.BytesIO(b""), "at-end"])
def test_empty_data_is_refused(storage, data):
    if data == "at-end":
        data = io.BytesIO(b"abc")
        data.seek(0, 2)
    with pytest.raises(ValueError) as caught:
        storage._prepare_file_stream(data)
    assert str(caught.value) == "File stream is empty."


@pytest.mark.parametrize("data, cause", [("text", AttributeError), (42, AttributeError), (Unseekable(), OSError)])
def test_value_that_is_not_a_seekable_stream_is_refused(storage, data, cause):
    with pytest.raises(ValueError) as caught:
        storage._prepare_file_stream(data)
    assert str(caught.value).startswith("Invalid file stream: ")
    assert str(caught.value) == f"Invalid file stream: {caught.value.__cause__}"
    assert isinstance(caught.value.__cause__, cause)


# ---------------------------------------------------------------- upload


def test_upload_stores_the_data_and_returns_the_key(storage):
    assert storage.upload("dir/file:1", b"payload") == "dir/file:1"
    assert storage.get("dir/file:1") == b"payload"


def test_upload_passes_content_type_and_metadata_and_ignores_filename(storage, spy):
    calls = spy(storage.client, "put_object")
    storage.upload("a", b"{}", filename="report.json", content_type="application/json", metadata={"format": "json"})
    storage.upload("b", b"raw", filename="picture.png")
    (_, first), (_, second) = calls
    assert set(first) == {"bucket_name", "object_name", "data", "length", "content_type", "metadata"}
    assert (first["object_name"], first["length"], first["content_type"], first["metadata"]) == (
        "a", 2, "application/json", {"format": "json"})
    assert (second["content_type"], second["metadata"]) == (None, None)
    stat_a = storage.client.stat_object(storage.bucket, "a")
    assert stat_a.content_type == "application/json"
    assert stat_a.metadata["x-amz-meta-format"] == "json"
    stat_b = storage.client.stat_object(storage.bucket, "b")
    assert stat_b.content_type == "application/octet-stream"  # the library's default
    assert not any("picture" in str(v) for v in stat_b.metadata.values())


def test_upload_of_a_stream_from_its_start(storage):
    storage.upload("whole", io.BytesIO(b"0123456789"))
    assert storage.get("whole") == b"0123456789"


def test_upload_of_a_stream_part_way_stores_the_remainder(storage):
    source = io.BytesIO(b"header:body")
    source.seek(7)
    storage.upload("rest", source)
    assert storage.get("rest") == b"body"


def test_upload_of_empty_data_checks_the_bucket_but_stores_nothing(unchecked, spy, bucket_name):
    puts = spy(unchecked.client, "put_object")
    with pytest.raises(ValueError, match="^File stream is empty.$"):
        unchecked.upload("k", b"")
    assert puts == []
    assert unchecked._bucket_exists is True
    assert not unchecked.object_exists("k")


def test_upload_after_a_recorded_outcome_does_not_check_again(unchecked, spy):
    checks = spy(unchecked, "_ensure_bucket_exists")
    unchecked._bucket_exists = False  # as after a failed creation: the upload goes ahead
    with pytest.raises(ConnectionError) as caught:
        unchecked.upload("k", b"data")
    assert checks == []
    assert str(caught.value).startswith("Failed to upload object 'k' to Minio: ")
    assert caught.value.__cause__.code == "NoSuchBucket"


# ---------------------------------------------------------------- get, delete, exists, list


def test_get_of_a_missing_key_raises_key_error(storage):
    with pytest.raises(KeyError) as caught:
        storage.get("never/stored")
    assert caught.value.args == ("Object with key 'never/stored' not found",)
    assert isinstance(caught.value.__cause__, S3Error)


def test_operations_other_than_upload_never_check_the_bucket(unchecked, spy, bucket_name):
    checks = spy(unchecked, "_ensure_bucket_exists")
    with pytest.raises(ConnectionError, match="^Failed to get object 'k': "):
        unchecked.get("k")
    with pytest.raises(ConnectionError, match="^Failed to delete object 'k': "):
        unchecked.delete("k")
    with pytest.raises(ConnectionError, match=f"^Failed to list objects in bucket '{bucket_name}': "):
        unchecked.list_objects()
    with pytest.raises(ConnectionError, match="^Failed to generate presigned URL for 'k': "):
        unchecked.generate_presigned_url("k")
    assert unchecked.object_exists("k") is False
    assert checks == []
    assert unchecked._bucket_exists is None
    assert not unchecked.client.bucket_exists(bucket_name)


def test_get_closes_the_response(storage, monkeypatch):
    storage.upload("k", b"data")
    responses = []
    real_get_object = storage.client.get_object

    def get_object(**kwargs):
        responses.append(real_get_object(**kwargs))
        return responses[-1]

    monkeypatch.setattr(storage.client, "get_object", get_object)
    assert storage.get("k") == b"data"
    assert len(responses) == 1 and responses[0].closed


def test_delete_removes_and_tolerates_missing_keys(storage):
    storage.upload("k", b"data")
    assert storage.delete("k") is None
    assert storage.object_exists("k") is False
    assert storage.delete("k") is None
    assert storage.delete("never") is None


def test_object_exists(storage):
    storage.upload("here", b"x")
    assert storage.object_exists("here") is True
    assert storage.object_exists("not-here") is False


def test_list_objects(storage):
    assert storage.list_objects() == []
    for key in ("a.txt", "logs/one", "logs/two", "other/x"):
        storage.upload(key, b"x")
    assert storage.list_objects("logs/") == ["logs/one", "logs/two"]
    assert storage.list_objects("nothing/") == []
    # Without a recursion option the library lists one level from the root.
    assert storage.list_objects() == ["a.txt", "logs/", "other/"]


# ---------------------------------------------------------------- presigned URLs


@pytest.mark.parametrize("expires", [0, -1])
def test_presigned_url_needs_a_positive_expiry(storage, stub_connection, expires):
    stub = stub_connection(storage)
    with pytest.raises(ValueError) as caught:
        storage.generate_presigned_url("k", expires)
    assert str(caught.value) == "Expiration time must be positive"
    assert stub.calls == []


def test_presigned_url_reads_the_object(storage):
    storage.upload("shared", b"content")
    url = storage.generate_presigned_url("shared", 1)
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    assert query["X-Amz-Expires"] == ["3600"]
    response = fetch(url)
    assert (response.status, response.data) == (200, b"content")


def test_presigned_url_defaults_to_a_day_and_passes_response_headers(storage, spy):
    storage.upload("shared", b"content")
    calls = spy(storage.client, "presigned_get_object")
    url = storage.generate_presigned_url("shared", response_headers={"response-content-type": "text/plain"})
    assert calls[0][1]["expires"] == datetime.timedelta(hours=24)
    assert calls[0][1]["response_headers"] == {"response-content-type": "text/plain"}
    response = fetch(url)
    assert response.headers["content-type"] == "text/plain"
    storage.generate_presigned_url("shared")
    assert calls[1][1]["response_headers"] is None


def test_presigned_url_beyond_the_library_limit_is_its_own_error(storage):
    with pytest.raises(ValueError, match="expires must be between 1 second to 7 days"):
        storage.generate_presigned_url("k", 24 * 7 + 1)


# ---------------------------------------------------------------- failure mapping

OPERATIONS = [
    ("upload", ("k", b"data"), "Failed to upload object 'k' to Minio: ",
     "A network error occurred during object upload: "),
    ("get", ("k",), "Failed to get object 'k': ", "A network error occurred during object retrieval: "),
    ("delete", ("k",), "Failed to delete object 'k': ", "A network error occurred during file deletion: "),
    ("object_exists", ("k",), "Failed to check object existence 'k': ",
     "A network error occurred while checking object existence: "),
    ("list_objects", (), "Failed to list objects in bucket '{bucket}': ",
     "A network error occurred while listing objects: "),
    ("generate_presigned_url", ("k",), "Failed to generate presigned URL for 'k': ",
     "A network error occurred while generating presigned URL: "),
]


def unchecked_on_existing_bucket(config):
    """A new client that has cached neither the bucket check nor the bucket's region, so that every operation
    (the presigned URL included) makes a request."""
    client = MinioObjectStorage(config, ensure_bucket=False)
    client._bucket_exists = True
    return client


@pytest.mark.parametrize("operation, args, s3_head, network_head", OPERATIONS)
def test_refusal_becomes_connection_error(minio_config, storage, stub_connection, s3_error, operation, args,
                                          s3_head, network_head):
    fresh = unchecked_on_existing_bucket(minio_config)
    stub_connection(fresh, lambda method, url: s3_error("AccessDenied", 403, method))
    with pytest.raises(ConnectionError) as caught:
        getattr(fresh, operation)(*args)
    cause = caught.value.__cause__
    assert isinstance(cause, S3Error) and cause.code == "AccessDenied"
    assert str(caught.value) == s3_head.format(bucket=fresh.bucket) + str(cause)


@pytest.mark.parametrize("operation, args, s3_head, network_head", OPERATIONS)
def test_network_error_becomes_connection_error(minio_config, storage, stub_connection, network_error, operation,
                                                args, s3_head, network_head):
    fresh = unchecked_on_existing_bucket(minio_config)
    stub_connection(fresh, lambda method, url: network_error())
    with pytest.raises(ConnectionError) as caught:
        getattr(fresh, operation)(*args)
    cause = caught.value.__cause__
    assert isinstance(cause, urllib3.exceptions.HTTPError)
    assert str(caught.value) == network_head + str(cause)


class BrokenBody(io.RawIOBase):
    """A response body whose connection drops after the headers."""

    def readable(self):
        return True

    def readinto(self, buffer):
        raise ConnectionResetError(104, "Connection reset by peer")


def test_connection_dropped_while_reading_the_object(storage, stub_connection):
    storage.upload("k", b"data")
    responses = []

    def broken(method, url):
        if method == "GET" and urllib3.util.parse_url(url).path.endswith("/k"):
            responses.append(urllib3.HTTPResponse(body=BrokenBody(), status=200, preload_content=False,
                                                  headers={"content-length": "4"}))
            return responses[-1]
        return None

    stub_connection(storage, broken)
    with pytest.raises(ConnectionError) as caught:
        storage.get("k")
    assert str(caught.value).startswith("A network error occurred during object retrieval: ")
    assert isinstance(caught.value.__cause__, urllib3.exceptions.ProtocolError)
    assert responses[0].closed


def test_errors_outside_the_mapping_pass_unchanged(storage):
    # The library refuses an empty object name itself; that is not a storage failure.
    with pytest.raises(ValueError) as caught:
        storage.get("")
    assert type(caught.value) is ValueError
