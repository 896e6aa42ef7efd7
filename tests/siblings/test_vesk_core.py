import asyncio
import json
import logging

import pytest
from pydantic import BaseModel, ValidationError

from vesk_core.constants import EventLevel, EventType
from vesk_core.event import EventEmitter
from vesk_core.event.handler import BaseEventHandler, StreamEventHandler
from vesk_core.schema import Chunk
from vesk_core.utils import LoggerManager
from vesk_core.utils.retry import RetryConfig

from bounds import scaled


async def _read_all(handler: StreamEventHandler) -> list[dict]:
    return [json.loads(text) async for text in handler.stream()]


async def test_stream_yields_each_event_as_json_in_order_and_ends_after_close():
    handler = StreamEventHandler(name="agent_StreamHandler")
    emitter = EventEmitter(handlers=[handler])
    reader = asyncio.create_task(_read_all(handler))

    await emitter.emit(event_type=EventType.DATA, event_level=EventLevel.INFO, value="first")
    await emitter.emit(event_type=EventType.RESPONSE, event_level=EventLevel.DEBUG, value={"k": [1, 2]})
    await emitter.emit(value="")
    await emitter.close()

    events = await asyncio.wait_for(reader, timeout=scaled(5))
    assert [event["value"] for event in events] == ["first", {"k": [1, 2]}, ""]
    assert [(event["type"], event["level"]) for event in events] == [
        ("data", "info"),
        ("response", "debug"),
        ("data", "info"),
    ]
    assert len({event["id"] for event in events}) == 3


async def test_events_emitted_before_reading_are_buffered_and_every_reader_ends():
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])
    await emitter.emit(value="buffered")
    await emitter.close()

    assert [event["value"] for event in await _read_all(handler)] == ["buffered"]
    # A stream opened after the end is reached ends at once instead of waiting forever.
    assert await asyncio.wait_for(_read_all(handler), timeout=scaled(5)) == []


async def test_close_twice_is_a_no_op_and_emit_after_close_fails():
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])
    await emitter.close()
    await emitter.close()
    assert emitter.closed
    with pytest.raises(RuntimeError, match="closed"):
        await emitter.emit(value="late")
    assert await asyncio.wait_for(_read_all(handler), timeout=scaled(5)) == []


async def test_emitter_fans_out_to_every_handler():
    first, second = StreamEventHandler(name="a"), StreamEventHandler(name="b")
    emitter = EventEmitter(handlers=[first, second])
    await emitter.emit(value="x")
    await emitter.close()
    assert [e["value"] for e in await _read_all(first)] == [e["value"] for e in await _read_all(second)] == ["x"]


async def test_values_json_cannot_hold_are_written_as_text():
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])
    await emitter.emit(value=b"raw")
    await emitter.emit(value={"when": object})
    await emitter.close()
    values = [event["value"] for event in await _read_all(handler)]
    assert values == ["b'raw'", {"when": str(object)}]


@pytest.mark.parametrize(
    "kwargs",
    [{"event_type": "nonsense"}, {"event_level": "loud"}],
)
async def test_unknown_event_type_or_level_is_rejected(kwargs):
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")])
    with pytest.raises(ValueError):
        await emitter.emit(value="x", **kwargs)


async def test_text_event_type_and_level_are_read_as_members():
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])
    event = await emitter.emit(value="x", event_type="data", event_level="info")
    assert (event.type, event.level) == (EventType.DATA, EventLevel.INFO)


def test_emitter_rejects_handlers_without_emit_and_close():
    with pytest.raises(TypeError):
        EventEmitter(handlers=[object()])


async def test_custom_handler_receives_events_and_one_close():
    class Recorder(BaseEventHandler):
        def __init__(self):
            super().__init__("recorder")
            self.events, self.closes = [], 0

        async def emit(self, event):
            self.events.append(event)

        async def close(self):
            self.closes += 1

    recorder = Recorder()
    emitter = EventEmitter(handlers=[recorder])
    await emitter.emit(value="v")
    await emitter.close()
    await emitter.close()
    assert [e.value for e in recorder.events] == ["v"]
    assert recorder.closes == 1


@pytest.mark.parametrize(
    "content",
    ["text", b"bytes", "", 3, 2.5, None, {"nested": {"a": 1}}, ["x", 1], ("t",), object()],
    # An object's repr holds its address, which differs between the processes
    # of a parallel run; every process must collect the same test ids.
    ids=lambda value: "object()" if type(value) is object else repr(value),
)
def test_chunk_keeps_any_content(content):
    chunk = Chunk(content=content, metadata={"source": "s"})
    assert chunk.content is content
    dumped = chunk.model_dump(mode="python")
    assert dumped == {"content": content, "metadata": {"source": "s"}}


@pytest.mark.parametrize("kwargs", [{}, {"metadata": None}, {"metadata": {}}])
def test_chunk_metadata_missing_or_none_is_empty(kwargs):
    chunk = Chunk(content="c", **kwargs)
    assert chunk.metadata == {}
    assert chunk.model_dump(mode="python") == {"content": "c", "metadata": {}}


def test_chunk_bytes_content_stays_bytes_in_python_dump():
    assert Chunk(content=b"abc").model_dump(mode="python")["content"] == b"abc"


@pytest.mark.parametrize("metadata", [["not", "a", "mapping"], "text", 3])
def test_chunk_metadata_must_be_a_mapping(metadata):
    with pytest.raises(ValidationError):
        Chunk(content="c", metadata=metadata)


def test_chunk_content_is_required():
    with pytest.raises(ValidationError):
        Chunk()


def test_retry_config_from_named_values_and_mapping():
    config = RetryConfig(max_retries=5, timeout=240.0)
    assert (config.max_retries, config.timeout) == (5, 240.0)
    assert RetryConfig(**{"max_retries": 1, "timeout": 2}) == RetryConfig(max_retries=1, timeout=2.0)
    assert RetryConfig().timeout is None


@pytest.mark.parametrize(
    "kwargs",
    [{"max_retries": -1}, {"timeout": 0}, {"timeout": -3}, {"max_retries": "many"}, {"retries": 2}],
)
def test_retry_config_rejects_bad_values(kwargs):
    with pytest.raises(ValidationError):
        RetryConfig(**kwargs)


def test_retry_config_validates_as_a_field_type():
    class Holder(BaseModel):
        lm_retry_config: RetryConfig | None = None

    given = RetryConfig(max_retries=2)
    assert Holder(lm_retry_config=given).lm_retry_config is given
    assert Holder(lm_retry_config={"max_retries": 4}).lm_retry_config == RetryConfig(max_retries=4)
    with pytest.raises(ValidationError):
        Holder(lm_retry_config={"max_retries": -4})


def test_logger_manager_hands_out_standard_loggers_and_leaves_root_alone():
    root = logging.getLogger()
    handlers, level = list(root.handlers), root.level
    manager = LoggerManager()
    logger = manager.get_logger("vesk.tests.some_module")
    assert logger is logging.getLogger("vesk.tests.some_module")
    assert isinstance(logger, logging.Logger)
    assert manager.get_logger() is root
    assert manager.get_logger("") is root
    assert (root.handlers, root.level) == (handlers, level)
    assert logger.handlers == [] and logger.level == logging.NOTSET


def test_event_constants_have_text_values():
    assert EventType.DATA == "data" and EventLevel.INFO == "info"
