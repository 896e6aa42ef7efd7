"""GoogleADKAgent: the text stream (arun_stream) and its event filter (_process_adk_events),
on real ADK runners over the scripted ADK model with real tools."""

import asyncio
import pathlib
import sys
from contextlib import asynccontextmanager

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
if str(_HERE) not in sys.path:
    sys.path.insert(0, str(_HERE))

import scripted_adk_models as sam  # noqa: E402
from adk_agent_support import (  # noqa: E402
    LOGGER,
    EventRunner,
    event,
    function_call,
    log_messages,
    make_agent,
    stored_session,
    text,
)
from google.adk.models import LlmResponse  # noqa: E402
from google.genai.types import FunctionCall, Part  # noqa: E402

from vesk_agents.agent import google_adk_agent as gaa  # noqa: E402


@pytest.fixture(autouse=True)
def _fresh_scripts(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    sam.clear_scripts()
    yield
    sam.clear_scripts()


async def collect(stream):
    return [chunk async for chunk in stream]


async def replay(items):
    for item in items:
        yield item


# ---------------------------------------------------------------- the filter


@pytest.mark.parametrize(
    "events, expected",
    [
        ([event(text("  hello  "))], ["hello"]),
        ([event(text("   ")), event(text(""))], []),
        ([event(Part(text="also text", function_call=FunctionCall(name="f", args={})))], []),
        ([event(function_call("f", {"a": 1}))], []),
        ([event(), event(no_parts=True)], []),
        ([], []),
        ([event(text("a"), text("b"))], ["a", "b"]),
        ([event(text("partial"), partial=True), event(text("whole"))], ["partial", "whole"]),
    ],
)
async def test_process_adk_events_yields_each_stripped_text_part(events, expected):
    assert await collect(make_agent()._process_adk_events(replay(events))) == expected


async def test_process_adk_events_skips_objects_without_content():
    assert await collect(make_agent()._process_adk_events(replay([object(), event(text("x"))]))) == ["x"]


# ---------------------------------------------------------------- the stream


async def test_stream_of_a_one_text_answer_is_one_stripped_chunk(caplog):
    sam.use_script(["  The answer.  "])
    agent = make_agent()
    assert await collect(agent.arun_stream("q", session_id="s")) == ["The answer."]
    assert log_messages(caplog, "INFO") == ["Streaming query: 'q' with session s, user default_user, app vesk_agents_app"]
    assert stored_session(agent, "s") is not None


async def test_stream_passes_the_texts_of_every_event_and_skips_tool_calls():
    script = sam.use_script([
        [sam.text_part("Let me add."), sam.call("add", {"a": 1, "b": 2})],
        sam.stream("The sum ", "is 3."),
    ])
    chunks = await collect(make_agent().arun_stream("add", user_id="u", app_name="a"))
    assert chunks == ["Let me add.", "The sum", "is 3.", "The sum is 3."]
    assert script.function_responses(1)[0].response == {"result": 3}


async def test_stream_of_a_turn_without_text_has_no_chunk():
    sam.use_script([sam.call("add", {"a": 1, "b": 2}), LlmResponse()])
    assert await collect(make_agent().arun_stream("q")) == []


async def test_stream_uses_the_given_identifiers(monkeypatch):
    runner = EventRunner([event(text("x"))])
    monkeypatch.setattr(gaa, "Runner", runner)
    agent = make_agent()
    assert await collect(agent.arun_stream("q", session_id="s", user_id="u", app_name="a", other=1)) == ["x"]
    assert runner.made_with["app_name"] == "a"
    assert {k: runner.run_with[k] for k in ("user_id", "session_id")} == {"user_id": "u", "session_id": "s"}
    assert runner.run_with["new_message"].parts[0].text == "q"
    assert stored_session(agent, "s", "u", "a") is not None


async def test_stream_without_native_agent_is_one_setup_chunk(caplog):
    agent = make_agent()
    agent.adk_native_agent = None
    expected = "Error in streaming setup: ADK Native agent not initialized."
    assert await collect(agent.arun_stream("q")) == [expected]
    assert log_messages(caplog, "ERROR") == [expected]


async def test_stream_other_setup_errors_are_one_unexpected_chunk(monkeypatch, caplog):
    def broken_runner(**kwargs):
        raise RuntimeError("no runner")

    monkeypatch.setattr(gaa, "Runner", broken_runner)
    expected = "Unexpected error in arun_stream setup: no runner"
    assert await collect(make_agent().arun_stream("q")) == [expected]
    assert log_messages(caplog, "ERROR") == [expected]


async def test_stream_runner_failure_after_two_chunks_ends_with_the_error_chunk(caplog):
    sam.use_script([sam.stream("one", "two", RuntimeError("model down"))])
    agent = make_agent()
    chunks = await collect(agent.arun_stream("q", session_id="s"))
    assert chunks == ["one", "two", "Error in streaming: model down"]
    assert log_messages(caplog, "ERROR") == ["Error in streaming: model down (Session: s)"]
    assert all(r.exc_info is None for r in caplog.records if r.name == LOGGER)


async def test_stream_error_inside_the_filter_is_a_streaming_error(monkeypatch):
    class BadFilter(gaa.GoogleADKAgent):
        async def _process_adk_events(self, adk_event_iterator):
            yield "first"
            raise KeyError("filter")

    sam.use_script(["ignored"])
    agent = BadFilter(name="calc", instruction="i", model=sam.DEFAULT_MODEL)
    assert await collect(agent.arun_stream("q")) == ["first", "Error in streaming: 'filter'"]


class Recorded(gaa.GoogleADKAgent):
    """Records how its run environment was left; `fail_on_leave` makes leaving raise it."""

    fail_on_leave = None

    @asynccontextmanager
    async def _prepare_run_environment(self, query, **kwargs):
        self.left = None
        try:
            async with super()._prepare_run_environment(query, **kwargs) as provided:
                yield provided
        except BaseException as error:
            self.left = error
            raise
        self.left = "normally"
        if self.fail_on_leave is not None:
            raise self.fail_on_leave


@pytest.mark.parametrize(
    "error, chunk",
    [
        (ValueError("bad leave"), "Error in streaming setup: bad leave"),
        (LookupError("odd leave"), "Unexpected error in arun_stream setup: odd leave"),
    ],
)
async def test_stream_errors_while_leaving_are_setup_chunks(error, chunk):
    sam.use_script(["answer"])
    agent = Recorded(name="calc", instruction="i", model=sam.DEFAULT_MODEL)
    agent.fail_on_leave = error
    assert await collect(agent.arun_stream("q")) == ["answer", chunk]


async def test_stream_failure_leaves_the_environment_normally():
    sam.use_script([RuntimeError("model down")])
    agent = Recorded(name="calc", instruction="i", model=sam.DEFAULT_MODEL)
    assert await collect(agent.arun_stream("q")) == ["Error in streaming: model down"]
    assert agent.left == "normally"


async def test_closing_the_stream_early_leaves_quietly_and_closes_the_runner(monkeypatch, caplog):
    runner = EventRunner([event(text("a")), event(text("b")), event(text("c"))])
    monkeypatch.setattr(gaa, "Runner", runner)
    agent = Recorded(name="calc", instruction="i", model=sam.DEFAULT_MODEL)
    stream = agent.arun_stream("q", session_id="s")
    assert await stream.__anext__() == "a"
    await stream.aclose()
    assert isinstance(agent.left, GeneratorExit)
    assert runner.closed and runner.read == 1
    assert log_messages(caplog, "ERROR") == []
    assert stored_session(agent, "s") is not None


async def test_stream_is_lazy_until_the_first_chunk_is_asked_for(monkeypatch):
    runner = EventRunner([event(text("a"))])
    monkeypatch.setattr(gaa, "Runner", runner)
    agent = make_agent()
    stream = agent.arun_stream("q", session_id="s")
    assert stored_session(agent, "s") is None and runner.made_with is None
    assert await collect(stream) == ["a"]


async def test_stream_cancellation_propagates_and_leaves_the_environment():
    started = asyncio.Event()

    async def wait_forever() -> str:
        """Never returns."""
        started.set()
        await asyncio.Future()
        return "unreachable"

    sam.use_script([[sam.text_part("working"), sam.call("wait_forever", {})]])
    agent = Recorded(name="calc", instruction="i", model=sam.DEFAULT_MODEL, tools=[wait_forever])
    chunks = []

    async def consume():
        async for chunk in agent.arun_stream("q"):
            chunks.append(chunk)

    task = asyncio.create_task(consume())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert chunks == ["working"]
    assert isinstance(agent.left, asyncio.CancelledError)
