"""Fixtures of the LangGraph utility tests: stores over real providers (in memory, and object storage on a
real S3-compatible server on loopback), a clock that tests can hold still, and the module's log records."""

import datetime as dt
import logging
import pathlib
import sys

import pytest

_TESTS = str(pathlib.Path(__file__).resolve().parents[2])
if _TESTS not in sys.path:
    sys.path.insert(0, _TESTS)

import s3_server  # noqa: E402

from vesk_agents.storage.providers.memory import InMemoryStorageProvider  # noqa: E402
from vesk_agents.storage.providers.object_storage import ObjectStorageProvider  # noqa: E402
from vesk_agents.utils.langgraph import tool_output_management as tom  # noqa: E402

LOGGER = "vesk_agents.utils.langgraph.tool_output_management"


@pytest.fixture(scope="session")
def s3_endpoint():
    return s3_server.start()


@pytest.fixture
def s3_storage(s3_endpoint):
    """A MinIO client on a fresh bucket of the loopback server."""
    return s3_server.bucket_storage(s3_endpoint)


@pytest.fixture
def object_provider(s3_storage):
    return ObjectStorageProvider(client=s3_storage, prefix="tool_outputs/")


@pytest.fixture(params=["memory", "object_storage"])
def provider(request):
    """Each real provider in turn."""
    if request.param == "memory":
        return InMemoryStorageProvider()
    return request.getfixturevalue("object_provider")


@pytest.fixture
def make_manager():
    """make_manager(provider=None, **limits) -> a ToolOutputManager."""

    def make(provider=None, **limits):
        return tom.ToolOutputManager(tom.ToolOutputConfig(storage_provider=provider, **limits))

    return make


@pytest.fixture
def store():
    """store(manager, call_id, data, thread_id="t1", **fields): one store_output call."""

    def put(manager, call_id, data, thread_id="t1", tool_name="tool", tool_args=None, **fields):
        manager.store_output(
            tom.StoreOutputParams(
                call_id=call_id,
                tool_name=tool_name,
                data=data,
                tool_args={} if tool_args is None else tool_args,
                thread_id=thread_id,
                **fields,
            )
        )

    return put


class Clock:
    """The module's clock held at a settable local time without a time zone."""

    def __init__(self):
        self.now = dt.datetime(2025, 1, 1, 12, 0, 0)

    def advance(self, **span):
        self.now += dt.timedelta(**span)


@pytest.fixture
def clock(monkeypatch):
    held = Clock()

    class HeldDatetime(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return held.now

    monkeypatch.setattr(tom, "datetime", HeldDatetime)
    return held


@pytest.fixture
def log_records(caplog):
    """log_records() -> [(level, message)] of the module's logger, everything from DEBUG up."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def read():
        return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return read
