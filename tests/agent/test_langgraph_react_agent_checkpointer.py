"""LangGraphReactAgent with a LangGraph checkpointer, on every run entry point.

A checkpointer writes the graph state into a checkpoint after every step. What a run carries
beside its conversation (its event emitter, the tool-output store) must reach the nodes without
being written there: the runs answer as they do without a checkpointer, a thread's second run
sees the first one's messages, and no checkpoint holds an emitter or a store.
"""

import asyncio
import json
import pathlib
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import a2a_servers  # noqa: E402
from langchain_core.messages import HumanMessage  # noqa: E402
from langgraph.checkpoint.memory import InMemorySaver  # noqa: E402
from react_agent_tools import FetchReport, Summarize  # noqa: E402
from scripted_models import ScriptedChatModel, tool_call_message  # noqa: E402
from vesk_core.event import EventEmitter  # noqa: E402
from vesk_core.event.handler import StreamEventHandler  # noqa: E402
from vesk_core.schema import Chunk  # noqa: E402
from vesk_inference.schema import LMOutput, MessageRole, ToolCall  # noqa: E402
from vesk_inference.testing import ScriptedLMInvoker  # noqa: E402

from vesk_agents.agent import langgraph_react_agent as lra  # noqa: E402
from vesk_agents.types import A2AStreamEventType as T  # noqa: E402
from vesk_agents.utils.a2a_connector import A2AConnector  # noqa: E402
from vesk_agents.utils.langgraph.tool_output_management import ToolOutputConfig, ToolOutputManager  # noqa: E402

THREAD = "thread-1"
COMPANIONS = {"event_emitter", "tool_output_manager"}


def tool_step(kind, name, args, call_id):
    if kind == "invoker":
        return LMOutput(tool_calls=[ToolCall(id=call_id, name=name, args=args)])
    return tool_call_message((name, args, call_id))


def scripted_model(kind, responses):
    """A model streaming its texts in pieces of 4 characters: an invoker emits them, a chat model streams them."""
    if kind == "invoker":
        return ScriptedLMInvoker(responses=list(responses), chunk_size=4)
    return ScriptedChatModel(responses=list(responses), chunk_size=4)


def human_texts(kind, call):
    """The user texts a model call received."""
    if kind == "invoker":
        return [m.contents[0] for m in call.messages if m.role is MessageRole.USER and isinstance(m.contents[0], str)]
    return [m.content for m in call if isinstance(m, HumanMessage)]


def analyst(kind, checkpointer, second_answer=None):
    """Run one fetches a report (its output is stored), run two summarises it by reference
    (or gives `second_answer`)."""
    second = [second_answer] if second_answer else [
        tool_step(kind, "summarize", {"data": "$tool_output.f1"}, "s1"), "summarised"]
    model = scripted_model(kind, [tool_step(kind, "fetch_report", {"topic": "sales"}, "f1"), "fetched", *second])
    summarize = Summarize(received=[])
    agent = lra.LangGraphReactAgent(name="analyst", instruction="Analyse.", model=model,
                                    tools=[FetchReport(), summarize],
                                    tool_output_manager=ToolOutputManager(ToolOutputConfig()),
                                    checkpointer=checkpointer)
    return agent, model, summarize


def new_emitter():
    handler = StreamEventHandler(name="run")
    return EventEmitter(handlers=[handler]), handler


async def emitted_values(emitter, handler):
    await emitter.close()
    return [json.loads(text)["value"] async for text in handler.stream()]


async def answer(agent, road, query):
    """Run one query on a road; returns what the caller receives: the answer, or the stream's items."""
    keywords = {"configurable": {"thread_id": THREAD}}
    if road.endswith("with emitter"):
        emitter, handler = new_emitter()
        keywords["event_emitter"] = emitter
    if road.startswith("arun_a2a_stream"):
        events = [e async for e in agent.arun_a2a_stream(query, **keywords)]
        assert events[-1]["event_type"] is T.FINAL_RESPONSE and events[-1]["is_final"]
        received = [(e["event_type"], e["content"]) for e in events]
    elif road == "arun_stream":
        received = [c async for c in agent.arun_stream(query, **keywords)]
        assert not [c for c in received if isinstance(c, dict) and "error" in c]
    elif road == "run":
        received = (await asyncio.to_thread(agent.run, query, **keywords))["output"]
    else:
        received = (await agent.arun(query, **keywords))["output"]
    if road.endswith("with emitter"):
        return received, await emitted_values(emitter, handler)
    return received


def saved_companions(saver):
    """The run companions that any checkpoint of the saver holds, as a value or as a pending write."""
    found = set()
    for saved in saver.list(None):
        found |= COMPANIONS & set(saved.checkpoint["channel_values"])
        found |= COMPANIONS & {write[1] for write in saved.pending_writes or []}
    return found


ROADS = ["arun", "run", "arun_stream", "arun_a2a_stream", "arun with emitter", "arun_a2a_stream with emitter"]


@pytest.mark.parametrize("kind", ["invoker", "chat"])
@pytest.mark.parametrize("road", ROADS)
async def test_two_runs_of_a_thread_answer_as_without_a_checkpointer(kind, road):
    saver = InMemorySaver()
    agent, model, summarize = analyst(kind, saver)
    plain, _, _ = analyst(kind, None)

    for query in ("fetch the report", "summarise it"):
        assert await answer(agent, road, query) == await answer(plain, road, query)

    # The second run saw the first run's messages, and resolved the output the first one stored.
    assert human_texts(kind, model.calls[2]) == ["fetch the report", "summarise it"]
    assert summarize.received == ["REPORT[sales] " + "x" * 50]
    assert saved_companions(saver) == set()
    thread = saver.get_tuple({"configurable": {"thread_id": THREAD}}).checkpoint["channel_values"]
    assert len(thread["messages"]) == 8


@pytest.mark.parametrize("road", ["arun_stream", "arun with emitter", "arun_a2a_stream with emitter"])
async def test_the_invokers_streamed_output_reaches_the_runs_emitter(road):
    agent, model, _ = analyst("invoker", InMemorySaver())
    received = await answer(agent, road, "fetch the report")
    pieces = received if road == "arun_stream" else received[1]
    assert pieces == ["fetc", "hed"]
    assert all(call.event_emitter is not None for call in model.calls)


class ReportAgent:
    """A sub-agent whose one event is its answer, with an artifact, a reference and its usage."""

    name = "ReportAgent"
    description = "Writes reports."

    async def arun_a2a_stream(self, query, **kwargs):
        yield {
            "event_type": T.FINAL_RESPONSE, "content": f"report on {query}", "is_final": True,
            "metadata": {"agent_name": self.name, "step_id": "final_r", "previous_step_ids": [],
                         "kind": "final_response"},
            "artifacts": [{"artifact_type": "file", "data": "cmVwb3J0", "name": "report.txt", "description": "",
                           "mime_type": "text/plain", "metadata": None}],
            "references": [Chunk(content="source one", metadata={"url": "https://example.invalid/1"})],
            "total_usage": {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15},
        }


@pytest.mark.parametrize("road", ["arun with emitter", "arun_a2a_stream with emitter"])
async def test_a_delegating_thread_keeps_what_its_sub_agents_forward(road):
    sub_saver, saver = InMemorySaver(), InMemorySaver()
    sub, sub_model, _ = analyst("chat", sub_saver)
    model = scripted_model("invoker", [
        LMOutput(tool_calls=[ToolCall(id="d1", name="delegate_to_analyst", args={"query": "fetch the report"}),
                             ToolCall(id="d2", name="delegate_to_ReportAgent", args={"query": "sales"})]),
        "delegated",
        tool_step("invoker", "delegate_to_analyst", {"query": "summarise it"}, "d3"), "done",
    ])
    parent = lra.LangGraphReactAgent(name="lead", model=model, agents=[sub, ReportAgent()], checkpointer=saver)

    def saved_state():
        return saver.get_tuple({"configurable": {"thread_id": THREAD}}).checkpoint["channel_values"]

    _, first_emitted = await answer(parent, road, "first")
    # The forwarded artifact and reference were saved with the thread; each run starts its own artifacts.
    assert [a["name"] for a in saved_state()["artifacts"]] == ["report.txt"]
    _, second_emitted = await answer(parent, road, "second")
    assert (first_emitted, second_emitted) == (["dele", "gate", "d"], ["done"])
    assert human_texts("invoker", model.calls[2]) == ["first", "second"]
    state = saved_state()
    assert [r.content for r in state["references"]] == ["source one"]
    assert saved_companions(saver) == saved_companions(sub_saver) == set()
    # The sub-agent ran under the parent's thread and saw its own first run there.
    assert human_texts("chat", sub_model.calls[2]) == ["fetch the report", "summarise it"]
    assert "[analyst] summarised" in [m.content for m in state["messages"]]


async def test_a_served_agent_with_a_checkpointer_answers_every_request():
    saver = InMemorySaver()
    agent, _, _ = analyst("invoker", saver, second_answer="again")
    server = a2a_servers.A2AServer(agent, name="Analyst").start()
    try:
        first = await A2AConnector.asend_to_agent(server.card, "fetch the report")
        second = await A2AConnector.asend_to_agent(server.card, "once more")
    finally:
        server.stop()
    assert [(r["task_state"], r["content"]) for r in (first, second)] == [("completed", "fetched"),
                                                                          ("completed", "again")]
    # One thread per task, none holding a run's companions.
    assert len(saver.storage) == 2 and saved_companions(saver) == set()
