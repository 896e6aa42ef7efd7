"""BaseLangGraphAgent.arun_a2a_stream as an async generator: closing, early break, thrown-in
errors, cancellation, finalisation by the event loop, the MCP road, failures and the
failure items, custom items, and the clean-up of the thread context."""

import asyncio
import collections.abc
import gc
import pathlib
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from event_stream_agents import ToolLoopAgent, artifact_of, get_weather  # noqa: E402
from langgraph.config import get_stream_writer  # noqa: E402
from langgraph.graph import END  # noqa: E402
from langgraph_agents import RecordingMemory, ScriptedMCPClient, make_tool  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402

from vesk_agents.agent import base_langgraph_agent as bla  # noqa: E402
from vesk_agents.types import A2AStreamEventType as T  # noqa: E402

LOGGER = bla.logger.name
THINKING = "Agent thinking and activity finished"


class CountingAgent(ToolLoopAgent):
    """Records every clean-up of a thread context; optionally MCP servers served by a
    scripted client."""

    def __init__(self, *args, mcp_client=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.cleanups = []
        self.mcp_client = mcp_client
        if mcp_client is not None:
            self.mcp_config = {"scripted": {"url": "http://127.0.0.1:1/mcp", "transport": "streamable-http"}}

    def _cleanup_thread_context(self, current_thread_id, token):
        self.cleanups.append(current_thread_id)
        return super()._cleanup_thread_context(current_thread_id, token)

    async def _register_mcp_tools(self, client=None):
        return await super()._register_mcp_tools(client or self.mcp_client)


def make(responses=(), tools=(get_weather,), cls=CountingAgent, **kwargs):
    return cls(name="life", instruction="Help.", tools=list(tools), model=ScriptedChatModel(responses=list(responses)),
               **kwargs)


def stream_of(agent, query="Go", thread="t1", **kwargs):
    return agent.arun_a2a_stream(query, configurable={"thread_id": thread}, **kwargs)


def weather_then_answer(delay=0.0):
    return [tool_call_message(("get_weather", {"city": "Oslo", "delay": delay}, "w")), final_answer("Sunny")]


async def settle():
    """Lets the loop run the aclose() tasks of finalised generators."""
    for _ in range(10):
        await asyncio.sleep(0)


def assert_clean(agent, thread="t1"):
    assert agent._tool_parent_map_by_thread == {}
    assert agent._completed_tool_steps_by_thread == {}
    assert agent._last_status_step_id_by_thread == {}
    assert agent._coordinator_completed_tool_steps_by_thread == {}
    assert thread not in (bla._STEP_COUNTER_CVAR.get() or {})


@pytest.fixture
def records(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    return lambda level: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


# ---------------------------------------------------------------- an async generator to every consumer


async def test_the_stream_is_an_async_generator_that_runs_nothing_until_pulled():
    agent = make(weather_then_answer())
    stream = stream_of(agent)
    assert isinstance(stream, collections.abc.AsyncGenerator)
    assert agent._tool_parent_map_by_thread == {} and agent.model.calls == []
    first = await stream.__anext__()
    assert first["content"] == "Performing agent tasks"
    assert agent._last_status_step_id_by_thread == {"t1": "status_update_001"}
    assert agent.model.calls == []  # the graph starts with the next pull
    rest = [event async for event in stream]
    assert [e["event_type"] for e in rest] == [T.TOOL_CALL, T.TOOL_RESULT, T.STATUS_UPDATE, T.FINAL_RESPONSE]
    assert agent.cleanups == ["t1"]
    assert_clean(agent)
    assert bla._THREAD_ID_CVAR.get() is None


async def test_a_subclass_that_sets_up_the_stream_itself_is_called():
    class OwnSetUp(CountingAgent):
        def _initialize_streaming_context(self, query, **kwargs):
            self.set_up = query
            return super()._initialize_streaming_context(query.upper(), **kwargs)

    agent = make([final_answer("Done")], cls=OwnSetUp)
    events = [event async for event in stream_of(agent, query="go on")]
    assert agent.set_up == "go on" and events[-1]["content"] == "Done"
    assert "GO ON" in str(agent.model.calls[0])
    assert agent.cleanups == ["t1"]


@pytest.mark.parametrize("mcp", [False, True], ids=["plain", "mcp"])
async def test_aclose_after_the_initial_status_cleans_up_once(mcp, records):
    agent = make(weather_then_answer(), mcp_client=ScriptedMCPClient() if mcp else None)
    stream = stream_of(agent)
    assert (await stream.__anext__())["content"] == "Performing agent tasks"
    await stream.aclose()
    # Every inner stream is closed before the public one's aclose() returns: the
    # clean-up ran in the consumer's own context.
    assert agent.cleanups == ["t1"]
    assert_clean(agent)
    assert bla._THREAD_ID_CVAR.get() is None
    assert agent.model.calls == []
    assert ("A2A stream closed by client. MCP cleanup handled." in records("INFO")) is mcp
    assert not any(m.startswith("Context variable token from different context") for m in records("DEBUG"))
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    await stream.aclose()  # closing again does nothing
    await settle()
    assert agent.cleanups == ["t1"]


async def test_aclose_before_the_first_pull_runs_nothing():
    agent = make(weather_then_answer())
    stream = stream_of(agent)
    await stream.aclose()
    await settle()
    assert agent.cleanups == []


async def test_early_break_is_cleaned_up_by_the_loop():
    agent = make(weather_then_answer())
    async for event in stream_of(agent):
        if event["event_type"] is T.TOOL_CALL:
            break
    await settle()
    assert agent.cleanups == ["t1"]
    assert_clean(agent)


async def test_an_abandoned_stream_is_finalised_by_the_loop():
    agent = make(weather_then_answer())
    stream = stream_of(agent)
    await stream.__anext__()
    await stream.__anext__()
    del stream
    gc.collect()
    await settle()
    assert agent.cleanups == ["t1"]
    assert_clean(agent)


def test_a_stream_left_open_is_closed_at_loop_shutdown():
    agent = make(weather_then_answer())
    kept = []

    async def main():
        stream = stream_of(agent)
        kept.append(stream)
        await stream.__anext__()

    asyncio.run(main())
    assert agent.cleanups == ["t1"]
    assert_clean(agent)


async def test_an_error_thrown_into_the_public_stream_reaches_the_caller():
    agent = make(weather_then_answer())
    stream = stream_of(agent)
    await stream.__anext__()
    with pytest.raises(KeyError, match="thrown"):
        await stream.athrow(KeyError("thrown"))
    await settle()
    assert agent.cleanups == ["t1"]
    assert_clean(agent)


async def test_an_error_thrown_into_the_inner_stream_becomes_the_failure_item(records):
    agent = make(weather_then_answer())
    stream = agent._arun_a2a_stream("Go", configurable={"thread_id": "t1"})
    await stream.__anext__()
    item = await stream.athrow(ValueError("thrown in"))
    assert item == {"status": "failed", "content": "Error: thrown in"}
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert agent.cleanups == ["t1"]
    assert_clean(agent)
    assert bla._THREAD_ID_CVAR.get() is None
    assert records("ERROR") == ["Error in agent stream: thrown in"]


async def test_cancelling_the_consumer_cleans_up_and_cancels():
    agent = make(weather_then_answer(delay=30))
    seen = []

    async def consume():
        async for event in stream_of(agent):
            seen.append(event["event_type"])

    task = asyncio.create_task(consume())
    while T.TOOL_CALL not in seen:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert agent.cleanups == ["t1"]
    assert_clean(agent)
    assert seen == [T.STATUS_UPDATE, T.TOOL_CALL]


async def test_asyncio_timeout_around_the_stream_cleans_up():
    agent = make(weather_then_answer(delay=30))
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(None) as bound:
            async for event in stream_of(agent):
                if event["event_type"] == T.TOOL_CALL:
                    # The time runs out while the tool works, however long the run took to get there.
                    bound.reschedule(asyncio.get_running_loop().time())
    assert agent.cleanups == ["t1"]
    assert_clean(agent)


# ---------------------------------------------------------------- failures


async def test_a_failing_graph_ends_with_the_failure_item_and_its_artifacts(records):
    agent = make([RuntimeError("model down")])
    agent.memory = RecordingMemory()
    events = [e async for e in stream_of(agent, artifacts=[artifact_of("kept")])]
    assert [e.get("content") for e in events] == ["Performing agent tasks", "Error: model down"]
    assert events[-1] == {"status": "failed", "content": "Error: model down", "artifacts": [artifact_of("kept")]}
    assert agent.memory.saves == []
    assert records("ERROR") == ["Error in agent stream: model down"]
    assert agent.cleanups == ["t1"]
    assert_clean(agent)


async def test_the_failure_log_line_carries_the_traceback(caplog):
    caplog.set_level("ERROR", logger=LOGGER)
    agent = make([RuntimeError("model down")])
    [e async for e in stream_of(agent)]
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert record.exc_info[0] is RuntimeError and record.exc_info[2] is not None


async def test_a_failure_without_pending_artifacts_has_status_and_content_only():
    agent = make([RuntimeError("")])
    events = [e async for e in stream_of(agent)]
    assert events[-1] == {"status": "failed", "content": "Error: "}
    assert list(events[-1]) == ["status", "content"]


class EmptyInputAgent(CountingAgent):
    def _prepare_graph_input(self, input_data, **kwargs):
        if not isinstance(input_data, str):
            raise TypeError(f"Unsupported input type: {type(input_data)}")
        return {"messages": []}

    async def _agent_node(self, state, config):
        return {}

    @staticmethod
    def _route(state):
        return END


async def test_the_no_output_text_is_not_saved_to_memory(records):
    agent = make(cls=EmptyInputAgent)
    agent.memory = RecordingMemory()
    events = [e async for e in stream_of(agent)]
    assert [e["content"] for e in events] == ["Performing agent tasks", THINKING, "Stream finished."]
    assert agent.memory.saves == []
    assert not any("persisting memory" in m for m in records("INFO"))


@pytest.mark.parametrize("mcp", [False, True], ids=["plain", "mcp"])
async def test_a_graph_input_that_cannot_be_built(mcp, records):
    agent = make(mcp_client=ScriptedMCPClient() if mcp else None)
    stream = agent.arun_a2a_stream(7)
    if not mcp:
        with pytest.raises(TypeError, match="Unsupported input type"):
            await stream.__anext__()
        assert records("ERROR") == []
    else:
        assert [e async for e in stream] == [
            {"status": "failed", "content": "MCP Error: Unsupported input type: <class 'int'>"}
        ]
        assert records("ERROR") == ["Error during A2A stream: Unsupported input type: <class 'int'>"]
    assert agent.cleanups == []


@pytest.mark.parametrize(
    ("error", "expected"),
    [
        (ValueError("bad server"), [{"status": "failed", "content": "MCP Error: bad server"}]),
        (RuntimeError("Attempted to exit cancel scope in a different task"), []),
    ],
)
async def test_mcp_registration_failures_that_end_the_stream(error, expected, records):
    agent = make(mcp_client=ScriptedMCPClient(error=error))
    assert [e async for e in stream_of(agent)] == expected
    if expected:
        assert "Error during A2A stream: bad server" in records("ERROR")
    else:
        assert records("WARNING") == [
            "Known issue in MCP library during cleanup, suppressing error: "
            "Failed to register MCP tools: Attempted to exit cancel scope in a different task"
        ]
    assert agent.cleanups == []


async def test_mcp_registration_failing_otherwise_raises_the_runtime_error():
    agent = make(mcp_client=ScriptedMCPClient(error=OSError("unreachable")))
    with pytest.raises(RuntimeError, match="^Failed to register MCP tools: unreachable$"):
        async for _ in stream_of(agent):
            pass


async def test_mcp_tools_are_registered_before_every_stream():
    client = ScriptedMCPClient(tools=[make_tool("mcp_echo", "echoed")])
    agent = make([tool_call_message(("mcp_echo", {"text": "hi"}, "m1")), final_answer("ok"), final_answer("again")],
                 mcp_client=client)
    events = [e async for e in stream_of(agent)]
    assert [e["metadata"]["step_id"] for e in events] == [
        "status_update_001", "mcp_start_002", "mcp_done_003", "status_update_005", "final_004"]
    assert events[2]["tool_info"]["output"] == "echoed"
    [e async for e in stream_of(agent)]
    assert client.fetches == 2


async def test_a_cancel_scope_error_from_the_inner_stream_ends_the_mcp_stream_quietly(records):
    class ScopeAgent(CountingAgent):
        async def _arun_a2a_stream(self, query, **kwargs):
            yield {"status": "working"}
            raise RuntimeError("Attempted to exit cancel scope in a different task than it was entered in")

    agent = make(cls=ScopeAgent, mcp_client=ScriptedMCPClient())
    assert [e async for e in stream_of(agent)] == [{"status": "working"}]
    assert records("WARNING")[-1] == ("Known issue in MCP library during cleanup, suppressing error: "
                                      "Attempted to exit cancel scope in a different task than it was entered in")


async def test_other_runtime_errors_of_the_inner_stream_pass_the_mcp_road():
    class Failing(CountingAgent):
        async def _arun_a2a_stream(self, query, **kwargs):
            raise NotImplementedError("no stream")
            yield

    agent = make(cls=Failing, mcp_client=ScriptedMCPClient())
    with pytest.raises(NotImplementedError, match="no stream"):
        [e async for e in stream_of(agent)]


# ---------------------------------------------------------------- custom items and later items


class CustomItemsAgent(CountingAgent):
    """The model node first writes the given custom items."""

    custom_items: list = []

    async def _agent_node(self, state, config):
        writer = get_stream_writer()
        for item in self.custom_items:
            writer(item)
        return await super()._agent_node(state, config)


async def test_custom_items_pass_unchanged_and_blank_status_updates_are_held_back():
    agent = make([final_answer("done")], cls=CustomItemsAgent)
    plain = {"note": "no event type"}
    text_type = {"event_type": "status_update", "content": "  "}
    shown = {"event_type": T.STATUS_UPDATE, "content": "x"}
    agent.custom_items = [plain, {"event_type": T.STATUS_UPDATE, "content": "   "}, text_type, shown,
                          {"event_type": T.STATUS_UPDATE}]
    events = [e async for e in stream_of(agent)]
    assert events[1] is plain and events[2] is text_type and events[3] is shown
    assert [e.get("content") for e in events[4:]] == [THINKING, "done"]


async def test_a_custom_item_that_is_no_dictionary_fails_the_stream():
    agent = make([final_answer("done")], cls=CustomItemsAgent)
    agent.custom_items = ["plain text"]
    events = [e async for e in stream_of(agent)]
    assert events[-1] == {"status": "failed", "content": "Error: 'str' object has no attribute 'get'"}
    assert agent.cleanups == ["t1"]


class EpilogueAgent(CountingAgent):
    """After the model's answer a second node writes a custom event and a second answer."""

    def define_graph(self, graph_builder):
        graph_builder.add_node("agent", self._agent_node)
        graph_builder.add_node("epilogue", self._epilogue)
        graph_builder.set_entry_point("agent")
        graph_builder.add_edge("agent", "epilogue")
        graph_builder.add_edge("epilogue", END)
        return graph_builder.compile()

    async def _epilogue(self, state):
        get_stream_writer()({"event_type": T.TOOL_RESULT, "content": "late event"})
        return {"messages": [final_answer("Second answer")]}


async def test_items_after_a_final_response_are_still_handled():
    agent = make([final_answer("First answer")], tools=(), cls=EpilogueAgent)
    events = [e async for e in stream_of(agent)]
    assert [(e["event_type"].value, e["content"]) for e in events] == [
        ("status_update", "Performing agent tasks"),
        ("status_update", THINKING),
        ("final_response", "First answer"),
        ("tool_result", "late event"),
        ("status_update", THINKING),
        ("final_response", "Second answer"),
    ]


# ---------------------------------------------------------------- artifacts of events that are never yielded


class FailingAttach(CountingAgent):
    def _attach_pending_artifacts(self, event_data, pending_artifacts):
        super()._attach_pending_artifacts(event_data, pending_artifacts)
        raise RuntimeError("attach failed")


class FailingThinking(CountingAgent):
    def _create_a2a_event(self, **kwargs):
        if kwargs.get("content") == THINKING:
            raise RuntimeError("thinking failed")
        return super()._create_a2a_event(**kwargs)


@pytest.mark.parametrize(("cls", "text"), [(FailingAttach, "attach failed"), (FailingThinking, "thinking failed")])
async def test_artifacts_taken_by_an_event_that_fails_go_to_the_failure_item(cls, text):
    agent = make([final_answer("Here it is")], cls=cls)
    events = [e async for e in stream_of(agent, artifacts=[artifact_of("a"), artifact_of("b")])]
    assert events[-1] == {"status": "failed", "content": f"Error: {text}",
                          "artifacts": [artifact_of("a"), artifact_of("b")]}
    assert len(events) == 2
