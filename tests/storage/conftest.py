"""Fixtures of the storage tests: an S3-compatible server on loopback, fresh buckets, a clean environment,
and a stand-in for a client's connection pool where the server cannot produce a failure."""

import io

import pytest
import s3_server
import urllib3

STORAGE_VARIABLES = (
    "OBJECT_STORAGE_URL",
    "OBJECT_STORAGE_USER",
    "OBJECT_STORAGE_PASSWORD",
    "OBJECT_STORAGE_BUCKET",
    "OBJECT_STORAGE_SECURE",
    "TOOL_OUTPUT_STORAGE_TYPE",
    "TOOL_OUTPUT_OBJECT_PREFIX",
    "TOOL_OUTPUT_USE_JSON",
)


@pytest.fixture(scope="session")
def s3_endpoint():
    """host:port of the moto S3 server on 127.0.0.1 (tests/s3_server.py)."""
    return s3_server.start()


@pytest.fixture(autouse=True)
def clean_storage_env(monkeypatch):
    """No storage setting of the developer's environment leaks into a test."""
    for name in STORAGE_VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def bucket_name():
    """A bucket name no test has used yet (the bucket itself is not created)."""
    return s3_server.new_bucket_name()


@pytest.fixture
def minio_config(s3_endpoint, bucket_name):
    from vesk_agents.storage.clients.minio_client import MinioConfig

    return MinioConfig(
        endpoint=s3_endpoint,
        access_key=s3_server.ACCESS_KEY,
        secret_key=s3_server.SECRET_KEY,
        bucket=bucket_name,
        secure=False,
    )


@pytest.fixture
def storage(minio_config):
    """A MinIO client on the loopback server whose bucket exists."""
    from vesk_agents.storage.clients.minio_client import MinioObjectStorage

    return MinioObjectStorage(minio_config)


@pytest.fixture
def object_storage_env(monkeypatch, s3_endpoint, bucket_name):
    """OBJECT_STORAGE_* pointing at the loopback server."""
    monkeypatch.setenv("OBJECT_STORAGE_URL", s3_endpoint)
    monkeypatch.setenv("OBJECT_STORAGE_USER", s3_server.ACCESS_KEY)
    monkeypatch.setenv("OBJECT_STORAGE_PASSWORD", s3_server.SECRET_KEY)
    monkeypatch.setenv("OBJECT_STORAGE_BUCKET", bucket_name)
    monkeypatch.setenv("OBJECT_STORAGE_SECURE", "false")


class ConnectionStub:
    """Takes the place of a minio client's urllib3 pool manager: records every request, answers the ones
    `answer(method, url)` scripts (a response, or an exception to raise) and forwards the rest to the
    real server."""

    def __init__(self, real, answer=None):
        self.real = real
        self.answer = answer or (lambda method, url: None)
        self.calls = []

    def urlopen(self, method, url, **kwargs):
        self.calls.append((method, urllib3.util.parse_url(url).path or "/"))
        scripted = self.answer(method, url)
        if scripted is None:
            return self.real.urlopen(method, url, **kwargs)
        if isinstance(scripted, BaseException):
            raise scripted
        return scripted

    def clear(self):
        self.real.clear()


def _s3_error(code, status=403, method="GET"):
    """An error answer of an S3 server with the given code (HEAD answers carry no body)."""
    body = b""
    if method != "HEAD":
        body = (
            f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code><Message>scripted refusal</Message>'
            f"<Resource>/</Resource><RequestId>req-1</RequestId><HostId>host-1</HostId></Error>"
        ).encode()
    return urllib3.HTTPResponse(
        body=io.BytesIO(body), status=status, headers={"content-type": "application/xml"}, preload_content=False
    )


def _network_error():
    """A connection dropped mid-request, as urllib3 reports it."""
    return urllib3.exceptions.ProtocolError("Connection aborted.", ConnectionResetError(104, "Connection reset by peer"))


@pytest.fixture
def s3_error():
    """s3_error(code, status=403, method="GET"): an S3 error answer to script."""
    return _s3_error


@pytest.fixture
def network_error():
    """network_error(): a urllib3 network error to script."""
    return _network_error


@pytest.fixture
def stub_connection():
    """stub_connection(storage, answer) puts a ConnectionStub in place of the storage's pool manager."""

    def install(storage, answer=None):
        stub = ConnectionStub(storage.client._http, answer)
        storage.client._http = stub
        return stub

    return install


@pytest.fixture
def spy():
    """spy(obj, name) wraps obj.name so that every call is recorded (args, kwargs) and then made for real."""

    def install(obj, name):
        calls = []
        real = getattr(obj, name)

        def recorded(*args, **kwargs):
            calls.append((args, kwargs))
            return real(*args, **kwargs)

        setattr(obj, name, recorded)
        return calls

    return install
