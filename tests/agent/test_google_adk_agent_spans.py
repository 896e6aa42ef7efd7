"""GoogleADKAgent's runs close ADK's generators where they were stepped. ADK opens a span in the
runner's generator and in the agent and model-call generators nested in it; on OpenTelemetry 1.40
and later even the no-op tracer attaches a context there. Whichever way a run ends (its first final
event, a cancellation, a stream its consumer drops), no "Failed to detach context" is logged, and
with a tracer provider the run's spans end in order, before the run is over, inside the caller's
trace."""

import asyncio
import logging

import pytest

import scripted_adk_models as sam
from adk_spans import LeavingAgent, adk_spans, assert_nested_in_order, run_model  # noqa: F401  (fixtures)

RUN_SPANS = {"invocation", "agent_run [calc]", "call_llm"}


@pytest.fixture(autouse=True)
def _scripts():
    yield
    sam.clear_scripts()


@pytest.fixture
def waiting_tool():
    started = asyncio.Event()

    async def wait_for_approval() -> str:
        """Wait until a person approves."""
        started.set()
        await asyncio.Event().wait()
        return "approved"

    return started, wait_for_approval


async def stop_at_the_final_event(agent, road, started):
    sam.use_script(["Hello."])
    if road == "arun":
        assert (await agent.arun("Hi"))["output"] == "Hello."
    elif road == "arun_stream":
        assert [chunk async for chunk in agent.arun_stream("Hi")] == ["Hello."]
    else:
        items = [item async for item in agent.arun_a2a_stream("Hi")]
        assert items == [{"status": "completed", "content": "Hello."}]


async def cancel_while_a_tool_waits(agent, road, started):
    """The stream's first item is read by the caller, the next one by a task cancelled while the
    tool waits: the generators were stepped in two tasks."""
    sam.use_script([["Let me ask.", sam.call("wait_for_approval", {})], "Approved."])
    if road == "arun":
        waiting = asyncio.create_task(agent.arun("Go"))
    else:
        stream = agent.arun_stream("Go") if road == "arun_stream" else agent.arun_a2a_stream("Go")
        assert await stream.__anext__() in ("Let me ask.", {"status": "working", "content": "Let me ask."},
                                            {"status": "working", "content": "Processing with tools: wait_for_approval"})
        waiting = asyncio.create_task(stream.__anext__())
    await started.wait()
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting


async def drop_after_the_first_item(agent, road, started):
    """The consumer drops the stream after the final text: the loop closes it in a task of its own."""
    sam.use_script(["Hello."])
    stream = agent.arun_stream("Hi") if road == "arun_stream" else agent.arun_a2a_stream("Hi")
    assert await stream.__anext__() in ("Hello.", {"status": "completed", "content": "Hello."})
    del stream
    await agent.has_left()


ENDINGS = [
    ("arun", stop_at_the_final_event),
    ("arun_stream", stop_at_the_final_event),
    ("arun_a2a_stream", stop_at_the_final_event),
    ("arun", cancel_while_a_tool_waits),
    ("arun_stream", cancel_while_a_tool_waits),
    ("arun_a2a_stream", cancel_while_a_tool_waits),
    ("arun_stream", drop_after_the_first_item),
    ("arun_a2a_stream", drop_after_the_first_item),
]


@pytest.mark.parametrize("road, ending", ENDINGS, ids=[f"{r}-{e.__name__}" for r, e in ENDINGS])
async def test_a_run_ends_its_adk_spans_in_order_and_logs_no_error(
    adk_spans, run_model, waiting_tool, road, ending, caplog
):
    caplog.set_level(logging.WARNING)
    started, tool = waiting_tool
    model, model_spans = run_model
    agent = LeavingAgent(name="calc", instruction="Help.", model=model(sam.DEFAULT_MODEL), tools=[tool])
    with adk_spans.caller() as caller:
        await ending(agent, road, started)
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []
    if adk_spans.enabled:
        ended = adk_spans.finished(caller)
        assert RUN_SPANS | model_spans <= {span.name for span in ended}  # ended by the run, not the collector
        assert_nested_in_order(ended, caller)
