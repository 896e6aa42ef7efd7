"""A real S3-compatible server (moto) on 127.0.0.1 for tests that use object storage.

Tests put the tests directory on sys.path (as tests/utils/conftest.py does) and ``import s3_server``:

    endpoint = s3_server.start()          # "127.0.0.1:<port>", one server per process
    storage = s3_server.bucket_storage(endpoint)   # a MinIO client on a fresh bucket that exists
"""

import atexit
import logging
import uuid

from moto.server import ThreadedMotoServer

ACCESS_KEY = "testing"
SECRET_KEY = "testing-secret"

_server = None
_endpoint = None


def start():
    """host:port of the process's moto S3 server on 127.0.0.1, started on first use and stopped at exit."""
    global _server, _endpoint
    if _server is None:
        logging.getLogger("werkzeug").setLevel(logging.WARNING)  # no access-log line per request
        _server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
        _server.start()
        host, port = _server.get_host_and_port()
        _endpoint = f"{host}:{port}"
        atexit.register(_server.stop)
    return _endpoint


def new_bucket_name():
    """A bucket name no test has used yet."""
    return f"test-{uuid.uuid4().hex[:16]}"


def bucket_storage(endpoint, bucket=None):
    """A MinioObjectStorage on the server whose bucket (a new one unless named) exists."""
    from vesk_agents.storage.clients.minio_client import MinioConfig, MinioObjectStorage

    config = MinioConfig(
        endpoint=endpoint,
        access_key=ACCESS_KEY,
        secret_key=SECRET_KEY,
        bucket=bucket or new_bucket_name(),
        secure=False,
    )
    return MinioObjectStorage(config)


def object_keys(storage, prefix=""):
    """Every object key in the storage's bucket under the prefix, sorted."""
    return sorted(
        o.object_name for o in storage.client.list_objects(storage.config.bucket, prefix=prefix, recursive=True)
    )
