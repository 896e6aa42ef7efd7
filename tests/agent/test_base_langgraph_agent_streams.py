"""BaseLangGraphAgent: arun_stream on its two roads, the LM invoker's and the graph's own event stream."""

import asyncio
import gc
import pathlib
import sys
import weakref

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from langchain_core.messages import AIMessageChunk  # noqa: E402
from langchain_core.tools import StructuredTool  # noqa: E402
from bounds import scaled  # noqa: E402
from langgraph_agents import ChatGraphAgent, InvokerGraphAgent, RecordingMemory  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402
from vesk_core.event.handler import StreamEventHandler  # noqa: E402
from vesk_inference.lm_invoker.lm_invoker import BaseLMInvoker  # noqa: E402
from vesk_inference.schema import LMOutput  # noqa: E402
from vesk_inference.testing import ScriptedLMInvoker  # noqa: E402

from vesk_agents.agent import base_langgraph_agent as bla  # noqa: E402

LOGGER = bla.logger.name


@pytest.fixture
def records(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    return lambda level: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


async def collect(stream):
    return [chunk async for chunk in stream]


async def eventually(condition, timeout=scaled(5.0)):
    async def wait():
        while not condition():
            await asyncio.sleep(0.01)

    await asyncio.wait_for(wait(), timeout)


# ---------------------------------------------------------------- invoker road


class Raw:
    """A handler text as it stands, in place of an event's JSON."""

    def __init__(self, text):
        self.text = text


class RawStreamHandler(StreamEventHandler):
    @staticmethod
    def to_json(event):
        return event.value.text if isinstance(event.value, Raw) else StreamEventHandler.to_json(event)


class EmittingInvoker(BaseLMInvoker):
    """Emits the scripted values, then answers; `gate` (an asyncio.Event) holds it after emitting."""

    def __init__(self, values, answer="done", gate=None, error=None):
        super().__init__("openai/scripted-model")
        self.values, self.answer, self.gate, self.error = list(values), answer, gate, error
        self.cancelled = False
        self.emitters = []

    async def invoke(self, prompt=None, event_emitter=None, *, messages=None):
        self.emitters.append(event_emitter)
        try:
            for value in self.values:
                await event_emitter.emit(value=value)
            if self.gate is not None:
                await self.gate.wait()
        except asyncio.CancelledError:
            self.cancelled = True
            raise
        if self.error is not None:
            raise self.error
        return LMOutput(response=self.answer)


def invoker_agent(invoker, **kwargs):
    return InvokerGraphAgent(name="speaker", instruction="Speak.", model=invoker, **kwargs)


async def test_invoker_road_passes_the_emitted_text_and_not_the_result():
    agent = invoker_agent(ScriptedLMInvoker(responses=["Hello there, friend"], chunk_size=6))
    assert await collect(agent.arun_stream("hi")) == ["Hello ", "there,", " frien", "d"]


async def test_invoker_road_keeps_texts_and_objects_only():
    values = ["first", "", {"kind": "data", "n": 1}, None, [1, 2], 0, "second", {}, True, 2.5]
    agent = invoker_agent(EmittingInvoker(values))
    assert await collect(agent.arun_stream("q")) == ["first", {"kind": "data", "n": 1}, "second"]


async def test_handler_text_without_a_value_member_yields_nothing(monkeypatch):
    monkeypatch.setattr(bla, "StreamEventHandler", RawStreamHandler)
    agent = invoker_agent(EmittingInvoker([Raw('{"type": "data"}'), "after"]))
    assert await collect(agent.arun_stream("q")) == ["after"]


async def test_invalid_json_cancels_the_run_and_ends_with_an_error_item(monkeypatch, records):
    monkeypatch.setattr(bla, "StreamEventHandler", RawStreamHandler)
    invoker = EmittingInvoker(["before", Raw("not json")], gate=asyncio.Event())
    agent = invoker_agent(invoker)
    chunks = await collect(agent.arun_stream("q"))
    assert chunks == ["before", {"error": "Streaming failed: Expecting value: line 1 column 1 (char 0)"}]
    assert invoker.cancelled is True
    assert invoker.emitters[0].closed is True
    assert records("ERROR") == [
        "Agent 'speaker': Error during LM Invoker streaming: Expecting value: line 1 column 1 (char 0)"
    ]


@pytest.mark.parametrize(
    ("text", "kind"),
    [("[1, 2]", "list"), ('"text"', "str"), ("3", "int"), ("null", "NoneType")],
)
async def test_handler_text_that_is_not_an_object_ends_with_an_error_item(text, kind, monkeypatch):
    monkeypatch.setattr(bla, "StreamEventHandler", RawStreamHandler)
    agent = invoker_agent(EmittingInvoker([Raw(text)]))
    assert await collect(agent.arun_stream("q")) == [
        {"error": f"Streaming failed: '{kind}' object has no attribute 'get'"}
    ]


async def test_reading_failure_after_the_run_completed_gives_the_error_item(monkeypatch):
    class LateFailure(RawStreamHandler):
        async def stream(self):
            async for text in super().stream():
                yield text
            raise OSError("stream broke")

    monkeypatch.setattr(bla, "StreamEventHandler", LateFailure)
    invoker = EmittingInvoker(["only"])
    agent = invoker_agent(invoker)
    assert await collect(agent.arun_stream("q")) == ["only", {"error": "Streaming failed: stream broke"}]
    assert invoker.cancelled is False


async def test_failed_run_raises_its_own_error_after_the_chunks_so_far(records):
    agent = invoker_agent(EmittingInvoker(["partial"], error=ValueError("model down")))
    chunks = []
    with pytest.raises(RuntimeError) as caught:
        async for chunk in agent.arun_stream("q"):
            chunks.append(chunk)
    assert chunks == ["partial"]
    assert str(caught.value) == "Agent 'speaker': Graph execution failed: model down"
    assert not any("Error during LM Invoker streaming" in m for m in records("ERROR"))


async def test_event_emitter_keyword_is_given_twice_and_fails_the_run():
    agent = invoker_agent(ScriptedLMInvoker(responses=["x"]))
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'event_emitter'"):
        await collect(agent.arun_stream("q", event_emitter=object()))


async def test_run_on_the_invoker_road_saves_memory_and_sees_the_keywords():
    agent = invoker_agent(ScriptedLMInvoker(responses=["remembered"]))
    agent.memory = RecordingMemory()
    assert await collect(agent.arun_stream("q", memory_user_id="u-1", configurable={"thread_id": "t"})) == [
        "remembered"
    ]
    assert agent.memory.saves == [{"user_text": "q", "ai_text": "remembered", "user_id": "u-1"}]


async def test_consumer_stopping_early_does_not_stop_the_run():
    gate = asyncio.Event()
    invoker = EmittingInvoker(["first", "second"], answer="full answer", gate=gate)
    agent = invoker_agent(invoker)
    agent.memory = RecordingMemory()
    stream = agent.arun_stream("q")
    assert await stream.__anext__() == "first"
    await stream.aclose()
    gate.set()
    await eventually(lambda: agent.memory.saves)
    assert agent.memory.saves[0]["ai_text"] == "full answer"
    await eventually(lambda: invoker.emitters[0].closed)
    assert invoker.cancelled is False


async def test_background_run_is_held_until_it_ends():
    """The loop keeps only weak references to tasks; the stream keeps its run alive."""
    pending = []

    class Parked(EmittingInvoker):
        async def invoke(self, prompt=None, event_emitter=None, *, messages=None):
            await event_emitter.emit(value="parked")
            future = asyncio.get_running_loop().create_future()
            pending.append(weakref.ref(future))
            await future
            return LMOutput(response="resumed")

    agent = invoker_agent(Parked([]))
    agent.memory = RecordingMemory()
    stream = agent.arun_stream("q")
    assert await stream.__anext__() == "parked"
    await stream.aclose()
    del stream
    for _ in range(3):
        gc.collect()
        await asyncio.sleep(0)
    future = pending[0]()
    assert future is not None, "the run was collected while it waited"
    future.set_result(None)
    del future
    await eventually(lambda: agent.memory.saves)
    assert agent.memory.saves[0]["ai_text"] == "resumed"


# ---------------------------------------------------------------- graph road


def text_tool(name, result):
    return StructuredTool.from_function(func=lambda text="": result, name=name, description="A tool.")


def graph_agent(responses, tools=(), chunk_size=None, **kwargs):
    model = ScriptedChatModel(responses=list(responses), chunk_size=chunk_size)
    return ChatGraphAgent(name="streamer", instruction="Stream.", model=model, tools=list(tools), **kwargs)


async def test_graph_road_streams_tokens_and_tool_outputs_in_order():
    agent = graph_agent(
        [tool_call_message(("lookup", {"text": "x"})), final_answer("It is sunny.")],
        tools=[text_tool("lookup", "sunny")],
        chunk_size=4,
    )
    assert await collect(agent.arun_stream("weather?")) == [{"tool_output": "sunny"}, "It i", "s su", "nny."]


@pytest.mark.parametrize(
    ("result", "items"),
    [("exact text", [{"tool_output": "exact text"}]), ({"a": 1}, [{"tool_output": "{'a': 1}"}]), ("", [])],
    ids=["text", "object", "empty"],
)
async def test_tool_output_items_hold_the_text_form(result, items):
    agent = graph_agent([tool_call_message(("t", {})), final_answer("")], tools=[text_tool("t", result)])
    assert await collect(agent.arun_stream("q")) == items


async def test_graph_failure_while_streaming_ends_with_the_error_item(records):
    agent = graph_agent([tool_call_message(("t", {})), ValueError("model down")], tools=[text_tool("t", "out")])
    agent.memory = RecordingMemory()
    assert await collect(agent.arun_stream("q")) == [
        {"tool_output": "out"},
        {"error": "Streaming failed: model down"},
    ]
    assert records("ERROR") == ["Agent 'streamer': Error during graph streaming: model down"]
    assert agent.memory.saves == []


async def test_error_with_an_empty_message_gives_the_bare_prefix():
    agent = graph_agent([ValueError("")])
    assert await collect(agent.arun_stream("q")) == [{"error": "Streaming failed: "}]


async def test_rejected_graph_input_raises_before_any_chunk(records):
    agent = graph_agent(["x"])
    with pytest.raises(TypeError, match="Unsupported input type"):
        await collect(agent.arun_stream(["not", "text"]))
    assert records("ERROR") == []


async def test_graph_road_uses_the_memory_scope_and_passes_the_keywords_on():
    seen = {}

    class Spying(ChatGraphAgent):
        def _prepare_graph_input(self, input_data, **kwargs):
            seen["input"] = dict(kwargs)
            return super()._prepare_graph_input(input_data, **kwargs)

        def _create_graph_config(self, **kwargs):
            seen["config"] = dict(kwargs)
            return super()._create_graph_config(**kwargs)

    agent = Spying(name="streamer", instruction="i", model=ScriptedChatModel(responses=["tea"]))
    agent.memory = RecordingMemory(hits=[{"memory": "likes tea"}])
    chunks = await collect(agent.arun_stream("drink?", memory_user_id="u-2"))
    assert chunks == ["tea"]
    assert agent.memory.searches[0]["user_id"] == "u-2"
    assert seen["input"] == seen["config"] == {"memory_user_id": "u-2"}
    assert agent.model.calls[0][-1].content.endswith("</RELEVANT_MEMORY>\n\ndrink?")


async def test_completed_graph_stream_saves_the_exchange_like_arun():
    agent = graph_agent([tool_call_message(("t", {})), final_answer("final words")], tools=[text_tool("t", "x")])
    agent.memory = RecordingMemory()
    await collect(agent.arun_stream("question", memory_user_id="u-3"))
    assert agent.memory.saves == [{"user_text": "question", "ai_text": "final words", "user_id": "u-3"}]


async def test_graph_road_without_memory_saves_nothing_and_still_ends():
    agent = graph_agent(["answer"])
    assert await collect(agent.arun_stream("q")) == ["answer"]


async def test_generated_thread_id_lands_in_the_callers_dictionary():
    configurable = {}
    await collect(graph_agent(["a"]).arun_stream("q", configurable=configurable))
    assert list(configurable) == ["thread_id"]


CHUNK = AIMessageChunk(content="token")


@pytest.mark.parametrize(
    ("event", "chunk"),
    [
        ({"event": "on_chat_model_stream", "data": {"chunk": CHUNK}}, "token"),
        ({"event": "on_chat_model_stream", "data": {"chunk": AIMessageChunk(content="")}}, None),
        # Content blocks: their text blocks' text; other blocks (reasoning) never reach the stream.
        ({"event": "on_chat_model_stream", "data": {"chunk": AIMessageChunk(content=[{"type": "x"}])}}, None),
        ({"event": "on_chat_model_stream",
          "data": {"chunk": AIMessageChunk(content=[{"type": "reasoning", "reasoning": "hm"},
                                                    {"type": "text", "text": "tok"}, "en"])}}, "token"),
        ({"event": "on_chat_model_stream", "data": {"chunk": "no content attribute"}}, None),
        ({"event": "on_chat_model_stream", "data": {"chunk": None}}, None),
        ({"event": "on_chat_model_stream", "data": {}}, None),
        ({"event": "on_chat_model_stream"}, None),
        ({"event": "on_tool_end", "data": {"output": "out"}}, {"tool_output": "out"}),
        ({"event": "on_tool_end", "data": {"output": 5}}, {"tool_output": "5"}),
        ({"event": "on_tool_end", "data": {"output": ""}}, None),
        ({"event": "on_tool_end", "data": {}}, None),
        ({"event": "on_chain_end", "data": {"output": "x"}}, None),
        ({"data": {"chunk": CHUNK}}, None),
    ],
)
def test_process_langgraph_event(event, chunk):
    assert graph_agent([])._process_langgraph_event(event) == chunk


# ---------------------------------------------------------------- both roads


async def test_no_mcp_servers_means_no_registration(monkeypatch):
    agent = graph_agent(["x"])

    async def must_not_run(*args, **kwargs):
        raise AssertionError("registration ran")

    monkeypatch.setattr(agent, "_register_mcp_tools", must_not_run)
    assert await collect(agent.arun_stream("q")) == ["x"]


@pytest.mark.parametrize(("road", "registrations"), [("graph", 1), ("invoker", 2)])
async def test_mcp_registration_runs_before_the_first_chunk(road, registrations, monkeypatch):
    if road == "graph":
        agent = graph_agent(["x"])
    else:
        agent = invoker_agent(ScriptedLMInvoker(responses=["x"]))
    agent.mcp_config["server"] = {"url": "http://127.0.0.1:1/mcp", "transport": "sse"}
    order = []

    async def register(*args):
        order.append("registered")

    monkeypatch.setattr(agent, "_register_mcp_tools", register)
    async for chunk in agent.arun_stream("q"):
        order.append(chunk)
    assert order == ["registered"] * registrations + ["x"]


async def test_failing_mcp_registration_raises_before_anything():
    agent = graph_agent(["x"])
    agent.mcp_config["server"] = {"url": "http://127.0.0.1:1/mcp", "transport": "sse"}

    async def register():
        raise RuntimeError("Failed to register MCP tools: unreachable")

    agent._register_mcp_tools = register
    with pytest.raises(RuntimeError, match="^Failed to register MCP tools: unreachable$"):
        await collect(agent.arun_stream("q"))
