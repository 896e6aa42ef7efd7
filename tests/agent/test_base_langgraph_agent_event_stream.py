"""BaseLangGraphAgent.arun_a2a_stream end to end: whole event sequences of real LangGraph
runs with a scripted chat model and real tools, with their step ids, links, metadata,
artifacts, references and usage."""

import asyncio
import pathlib
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from event_stream_agents import (  # noqa: E402
    StreamingSearchTool,
    SubAgentTool,
    ToolLoopAgent,
    artifact_of,
    broken_tool,
    chart_generator_tool,
    get_weather,
    lookup_docs,
    web_search,
)
from langchain_core.messages import AIMessage  # noqa: E402
from langgraph_agents import RecordingMemory  # noqa: E402
from scripted_models import DEFAULT_USAGE, ScriptedChatModel, final_answer, tool_call_message  # noqa: E402
from vesk_core.schema import Chunk  # noqa: E402

from vesk_agents.agent import base_langgraph_agent as bla  # noqa: E402
from vesk_agents.types import A2AStreamEventType as T  # noqa: E402

LOGGER = bla.logger.name
THINKING = "Agent thinking and activity finished"
EVENT_KEYS = ["event_type", "content", "metadata", "tool_info", "is_final", "artifacts", "references",
              "step_usage", "total_usage"]


class AnyFloat:
    """Equal to any float (tool execution times)."""

    def __eq__(self, other):
        return isinstance(other, float)

    def __repr__(self):
        return "<float>"


SECONDS = AnyFloat()


def usage(times):
    return {key: value * times for key, value in DEFAULT_USAGE.items()}


def make(responses, tools=(), name="weather", **kwargs):
    return ToolLoopAgent(name=name, instruction="Help.", tools=list(tools),
                         model=ScriptedChatModel(responses=list(responses)), **kwargs)


async def collect(agent, query="Go", thread="t1", **kwargs):
    if thread is not None:
        kwargs.setdefault("configurable", {"thread_id": thread})
    return [event async for event in agent.arun_a2a_stream(query, **kwargs)]


def steps(events):
    """(type, content, step id, previous step ids) of each event."""
    return [(e["event_type"].value, e["content"], e["metadata"]["step_id"], e["metadata"]["previous_step_ids"])
            for e in events]


def status(step_id, content="Performing agent tasks", agent="weather"):
    return {"event_type": T.STATUS_UPDATE, "content": content,
            "metadata": {"agent_name": agent, "step_id": step_id, "previous_step_ids": []},
            "tool_info": None, "is_final": False, "artifacts": None, "references": None,
            "step_usage": None, "total_usage": None}


def assert_clean(agent, thread="t1"):
    """Every per-thread record of the stream is gone and the thread id is restored."""
    assert agent._tool_parent_map_by_thread == {}
    assert agent._completed_tool_steps_by_thread == {}
    assert agent._last_status_step_id_by_thread == {}
    assert agent._coordinator_completed_tool_steps_by_thread == {}
    assert bla._THREAD_ID_CVAR.get() is None
    assert thread not in (bla._STEP_COUNTER_CVAR.get() or {})


# ---------------------------------------------------------------- whole sequences


async def test_direct_answer_gives_status_thinking_and_final_response():
    agent = make([final_answer("Hello there")])
    events = await collect(agent, metadata={"request_id": "r1"})
    assert events == [
        status("status_update_001"),
        status("status_update_003", THINKING),
        {"event_type": T.FINAL_RESPONSE, "content": "Hello there",
         "metadata": {"request_id": "r1", "agent_name": "weather", "step_id": "final_002", "previous_step_ids": []},
         "tool_info": None, "is_final": True, "artifacts": None, "references": None,
         "step_usage": DEFAULT_USAGE, "total_usage": DEFAULT_USAGE},
    ]
    assert all(list(e) == EVENT_KEYS for e in events)
    assert_clean(agent)


async def test_one_tool_call_is_linked_from_status_to_final_response():
    agent = make([tool_call_message(("get_weather", {"city": "Paris"}, "call_w")), final_answer("Sunny.")],
                 tools=[get_weather])
    events = await collect(agent, metadata={"request_id": "r1"})
    assert steps(events) == [
        ("status_update", "Performing agent tasks", "status_update_001", []),
        ("tool_call", "Processing with tools: get_weather", "get_start_002", ["status_update_001"]),
        ("tool_result", "Processing with tools: get_weather", "get_done_003", ["get_start_002"]),
        ("status_update", THINKING, "status_update_005", []),
        ("final_response", "Sunny.", "final_004", ["get_done_003"]),
    ]
    call, result, final = events[1], events[2], events[4]
    assert call == {
        "event_type": T.TOOL_CALL, "content": "Processing with tools: get_weather",
        "metadata": {"request_id": "r1", "status": "running", "agent_name": "weather", "step_id": "get_start_002",
                     "previous_step_ids": ["status_update_001"]},
        "tool_info": {"tool_calls": [{"id": "call_w", "name": "get_weather", "args": {"city": "Paris"}}],
                      "status": "running"},
        "is_final": False, "artifacts": None, "references": None, "step_usage": DEFAULT_USAGE, "total_usage": None,
    }
    assert result == {
        "event_type": T.TOOL_RESULT, "content": "Processing with tools: get_weather",
        "metadata": {"request_id": "r1", "status": "finished", "time": SECONDS, "previous_step_ids": ["get_start_002"],
                     "agent_name": "weather", "step_id": "get_done_003"},
        "tool_info": {"id": "call_w", "name": "get_weather", "args": {"city": "Paris"}, "output": "Sunny in Paris",
                      "execution_time": SECONDS},
        "is_final": False, "artifacts": None, "references": None, "step_usage": None, "total_usage": None,
    }
    assert result["metadata"]["time"] == result["tool_info"]["execution_time"]
    assert final["is_final"] is True and final["total_usage"] == usage(2) and final["step_usage"] == DEFAULT_USAGE
    assert final["metadata"]["request_id"] == "r1"
    # Status members stand where text is expected.
    assert call["metadata"]["status"] is bla.Status.RUNNING and result["metadata"]["status"] is bla.Status.FINISHED
    assert_clean(agent)


@pytest.mark.parametrize(
    ("mode", "second_call_links", "final_links"),
    [
        ("parallel", ["web_done_003", "get_done_004"], ["web_done_003", "get_done_004", "get_done_006"]),
        ("sequential", ["get_done_004"], ["get_done_006"]),
    ],
)
async def test_parallel_pair_links_both_results_to_one_parent(mode, second_call_links, final_links):
    agent = make(
        [tool_call_message(("get_weather", {"city": "Oslo", "delay": 0.05}, "call_w"),
                           ("web_search", {"query": "Oslo"}, "call_s")),
         tool_call_message(("get_weather", {"city": "Rome"}, "call_r")),
         final_answer("Done.")],
        tools=[get_weather, web_search],
    )
    agent.set_operation_mode(mode)
    events = await collect(agent)
    assert steps(events) == [
        ("status_update", "Performing agent tasks", "status_update_001", []),
        ("tool_call", "Processing with tools: get_weather, web_search", "getweb_parent_002", ["status_update_001"]),
        # web_search finishes first: results come in completion order.
        ("tool_result", "Processing with tools: web_search", "web_done_003", ["getweb_parent_002"]),
        ("tool_result", "Processing with tools: get_weather", "get_done_004", ["getweb_parent_002"]),
        ("tool_call", "Processing with tools: get_weather", "get_start_005", second_call_links),
        ("tool_result", "Processing with tools: get_weather", "get_done_006", ["get_start_005"]),
        ("status_update", THINKING, "status_update_008", []),
        ("final_response", "Done.", "final_007", final_links),
    ]
    assert events[1]["tool_info"]["tool_calls"] == [
        {"id": "call_w", "name": "get_weather", "args": {"city": "Oslo", "delay": 0.05}},
        {"id": "call_s", "name": "web_search", "args": {"query": "Oslo"}},
    ]
    assert_clean(agent)


async def test_artifacts_ride_the_first_event_after_them_once_per_stream(caplog):
    caplog.set_level("INFO", logger=LOGGER)
    agent = make(
        [tool_call_message(("chart_generator_tool", {"title": "sales"}, "c1")),
         tool_call_message(("chart_generator_tool", {"title": "sales"}, "c2"),
                           ("chart_generator_tool", {"title": "costs"}, "c3")),
         final_answer("Charts attached.")],
        tools=[chart_generator_tool], name="charts",
    )
    events = await collect(agent)
    sales, costs = artifact_of("sales"), artifact_of("costs")
    assert [(e["event_type"].value, e["metadata"]["step_id"], e["artifacts"]) for e in events] == [
        ("status_update", "status_update_001", None),
        ("tool_call", "char_start_002", None),
        ("tool_result", "char_done_003", [sales]),
        ("tool_call", "charch_parent_004", None),
        # The same chart again is not passed on again; the new one rides the first result.
        ("tool_result", "char_done_005", [costs]),
        ("tool_result", "char_done_006", None),
        ("status_update", "status_update_008", None),
        ("final_response", "final_007", None),
    ]
    assert events[2]["tool_info"]["output"] == "Chart 'sales' ready"
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER and "Artifacts" in r.getMessage()]
    # One line per snapshot that holds artifacts, counting all of them.
    assert lines == ["Agent 'charts': Artifacts: 1"] * 2 + ["Agent 'charts': Artifacts: 3"] * 2


async def test_references_and_total_usage_go_on_the_final_response():
    agent = make([tool_call_message(("lookup_docs", {"topic": "vesk"}, "d1"), usage={"input_tokens": 7,
                  "output_tokens": 3, "total_tokens": 10}), final_answer("See the manual.")],
                 tools=[lookup_docs], name="docs")
    events = await collect(agent)
    final = events[-1]
    assert final["event_type"] is T.FINAL_RESPONSE
    assert final["references"] == [Chunk(content="vesk manual", metadata={"source": "manual"}),
                                   Chunk(content="vesk faq", metadata={"source": "faq"})]
    assert final["total_usage"] == {"input_tokens": 17, "output_tokens": 8, "total_tokens": 25}
    # Events that are not final never carry them.
    assert all(e["references"] is None and e["total_usage"] is None for e in events[:-1])
    assert events[2]["tool_info"]["output"] == "Docs about vesk"


async def test_a_failing_tool_is_a_tool_result_and_the_stream_goes_on():
    agent = make([tool_call_message(("broken_tool", {"text": "x"}, "b1")), final_answer("It failed.")],
                 tools=[broken_tool], name="fragile")
    events = await collect(agent)
    assert steps(events)[1:] == [
        ("tool_call", "Processing with tools: broken_tool", "brok_start_002", ["status_update_001"]),
        ("tool_result", "Processing with tools: broken_tool", "brok_done_003", ["brok_start_002"]),
        ("status_update", THINKING, "status_update_005", []),
        ("final_response", "It failed.", "final_004", ["brok_done_003"]),
    ]
    assert events[2]["tool_info"]["output"] == "Error executing tool 'broken_tool': cannot handle x"


async def test_streaming_tool_events_pass_through_unenriched_in_order():
    agent = make([tool_call_message(("stream_search", {"query": "q"}, "s1")), final_answer("Found.")],
                 tools=[StreamingSearchTool()], name="streamer")
    events = await collect(agent, metadata={"request_id": "r1"})
    assert steps(events) == [
        ("status_update", "Performing agent tasks", "status_update_001", []),
        ("tool_call", "Processing with tools: stream_search", "stre_start_002", ["status_update_001"]),
        ("tool_call", "Searching q", "stre_start_003", []),
        ("tool_result", "Processing with tools: stream_search", "stre_done_004", []),
        ("tool_result", "Processing with tools: stream_search", "stre_done_005", ["stre_start_002"]),
        ("status_update", THINKING, "status_update_007", []),
        ("final_response", "Found.", "final_006", ["stre_done_005"]),
    ]
    inner_call, inner_result = events[2], events[3]
    # Custom events come as the tool wrote them: the chunk's metadata, no request metadata.
    assert inner_call["metadata"] == {"kind": "progress", "agent_name": "streamer", "step_id": "stre_start_003",
                                      "previous_step_ids": []}
    assert "thinking_and_activity_info" not in inner_call
    assert inner_result["thinking_and_activity_info"] == {"data_type": "thinking", "data_value": "halfway"}
    assert inner_result["tool_info"] == {"name": "stream_search", "output": "partial"}
    assert events[4]["tool_info"]["output"] == "Streamed results for q"


async def test_a_graph_without_final_response_ends_with_stream_finished():
    # The model's last message says nothing to the user: only a reasoning block.
    agent = make([tool_call_message(("chart_generator_tool", {"title": "t"}, "c1")),
                  AIMessage(content=[{"type": "reasoning", "reasoning": "done"}], usage_metadata=DEFAULT_USAGE)],
                 tools=[chart_generator_tool], name="charts")
    agent.set_operation_mode("sequential")
    events = await collect(agent, artifacts=[artifact_of("pre")])
    assert steps(events) == [
        ("status_update", "Performing agent tasks", "status_update_001", []),
        ("tool_call", "Processing with tools: chart_generator_tool", "char_start_002", ["status_update_001"]),
        ("tool_result", "Processing with tools: chart_generator_tool", "char_done_003", ["char_start_002"]),
        ("status_update", THINKING, "status_update_004", []),
        # All completed results, whatever the mode.
        ("final_response", "Stream finished.", "final_005", ["char_done_003"]),
    ]
    # The input state's artifact waited for the first event; the chart rode the result.
    assert events[1]["artifacts"] == [artifact_of("pre")] and events[2]["artifacts"] == [artifact_of("t")]
    fallback = events[-1]
    assert fallback["is_final"] is True and fallback["artifacts"] is None
    assert fallback["total_usage"] == usage(2) and fallback["references"] is None


async def test_the_fallback_final_response_carries_pending_artifacts_and_valid_references():
    class LateArtifacts(ToolLoopAgent):
        async def _agent_node(self, state, config):
            # An answer that is no final response, with an artifact and references.
            return {"messages": [AIMessage(content="", response_metadata={})],
                    "artifacts": [artifact_of("late")],
                    "references": [Chunk(content="a"), Chunk(content="a"), Chunk(content="b")]}

    agent = LateArtifacts(name="late", instruction="x", model=ScriptedChatModel())
    events = await collect(agent)
    assert [e["content"] for e in events] == ["Performing agent tasks", THINKING, "Stream finished."]
    fallback = events[-1]
    assert fallback["artifacts"] == [artifact_of("late")]
    assert fallback["references"] == [Chunk(content="a"), Chunk(content="b")]
    assert fallback["metadata"]["previous_step_ids"] == [] and fallback["total_usage"] is None


async def test_request_metadata_lies_under_every_parsed_event():
    agent = make([tool_call_message(("get_weather", {"city": "Bern"}, "w")), final_answer("ok")],
                 tools=[get_weather])
    events = await collect(agent, metadata={"request_id": "r9", "status": "from-request",
                                            "previous_step_ids": ["parent_step"]})
    call, result, final = events[1], events[2], events[4]
    assert call["metadata"]["status"] == "running"  # the event's own value wins
    assert call["metadata"]["previous_step_ids"] == ["status_update_001", "parent_step"]
    assert result["metadata"]["previous_step_ids"] == ["get_start_002", "parent_step"]
    assert final["metadata"]["previous_step_ids"] == ["get_done_003", "parent_step"]
    assert all(e["metadata"]["request_id"] == "r9" for e in (call, result, final))
    assert "request_id" not in events[0]["metadata"] and "request_id" not in events[3]["metadata"]


async def test_thread_id_given_as_number_is_keyed_as_text():
    agent = make([tool_call_message(("get_weather", {"city": "Bern"}, "w")), final_answer("ok")],
                 tools=[get_weather])
    seen = []
    async for event in agent.arun_a2a_stream("Go", configurable={"thread_id": 42}):
        # The stream runs in the consumer's context: between items its thread id is set.
        seen.append((bla._THREAD_ID_CVAR.get(), {k: dict(v) for k, v in agent._tool_parent_map_by_thread.items()},
                     dict(bla._STEP_COUNTER_CVAR.get())))
    assert seen[0] == ("42", {"42": {}}, {"42": 1})
    assert seen[2] == ("42", {"42": {"w": "get_start_002"}}, {"42": 3})
    assert agent._last_status_step_id_by_thread == {}
    assert_clean(agent, "42")


async def test_a_stream_without_thread_id_gives_random_ids_and_no_links():
    agent = make([tool_call_message(("get_weather", {"city": "Bern"}, "w")), final_answer("ok")],
                 tools=[get_weather])
    events = await collect(agent, configurable={"thread_id": ""})
    ids = [e["metadata"]["step_id"] for e in events]
    assert all(i.startswith("stp_") and len(i) == 12 and int(i[4:], 16) >= 0 for i in ids)
    assert len(set(ids)) == len(ids)
    assert [e["metadata"]["previous_step_ids"] for e in events] == [[]] * len(events)
    assert_clean(agent)


async def test_memory_is_saved_once_early_with_the_final_response(caplog):
    caplog.set_level("INFO", logger=LOGGER)
    agent = make([final_answer("Remember me")], name="mem")
    agent.memory = RecordingMemory()
    stream = agent.arun_a2a_stream("Hi", configurable={"thread_id": "m"}, memory_user_id="u1")
    async for event in stream:
        if event["event_type"] is T.FINAL_RESPONSE:
            # Saved before the consumer sees the answer.
            assert agent.memory.saves == [{"user_text": "Hi", "ai_text": "Remember me", "user_id": "u1"}]
    assert len(agent.memory.saves) == 1
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert "Agent 'mem': A2A persisting memory early (len=11) for user_id='u1'" in messages
    assert not any("after stream" in m for m in messages)
    assert agent.memory.searches[0]["user_id"] == "u1"


async def test_memory_is_saved_after_a_stream_without_final_response():
    agent = make([AIMessage(content="Half an answer", response_metadata={"finish_reason": "length"})], name="mem")
    agent.memory = RecordingMemory()
    await collect(agent, query="Hi")
    assert agent.memory.saves == [{"user_text": "Hi", "ai_text": "Half an answer",
                                   "user_id": agent.memory_agent_id}]


async def test_delegation_under_the_parent_thread_continues_one_numbering():
    helper = make([tool_call_message(("get_weather", {"city": "Lima"}, "h1")), final_answer("Lima is sunny")],
                  tools=[get_weather], name="helper")
    delegate = SubAgentTool(sub_agent=helper, seen_events=[])
    parent = make([tool_call_message(("delegate_to_HelperAgent", {"query": "Lima?"}, "p1")),
                   tool_call_message(("get_weather", {"city": "Quito"}, "p2")),
                   final_answer("Both sunny")],
                  tools=[delegate, get_weather], name="parent")
    events = await collect(parent, thread="shared")
    assert steps(delegate.seen_events) == [
        ("status_update", "Performing agent tasks", "status_update_003", []),
        ("tool_call", "Processing with tools: get_weather", "get_start_004", ["status_update_003"]),
        ("tool_result", "Processing with tools: get_weather", "get_done_005", ["get_start_004"]),
        ("status_update", THINKING, "status_update_007", []),
        ("final_response", "Lima is sunny", "final_006", ["get_done_005"]),
    ]
    # The parent continues after the sub-agent's numbers and links its result to the
    # sub-agent's final step, and its final response to both.
    assert steps(events) == [
        ("status_update", "Performing agent tasks", "status_update_001", []),
        ("tool_call", "Processing with sub-agents: delegate_to_HelperAgent", "help_start_002", ["status_update_001"]),
        ("tool_result", "Processing with sub-agents: delegate_to_HelperAgent", "help_done_008", ["final_006"]),
        ("tool_call", "Processing with tools: get_weather", "get_start_009", ["help_done_008"]),
        ("tool_result", "Processing with tools: get_weather", "get_done_010", ["get_start_009"]),
        ("status_update", THINKING, "status_update_012", []),
        ("final_response", "Both sunny", "final_011", ["help_done_008", "final_006", "get_done_010"]),
    ]
    assert_clean(parent, "shared")
    assert_clean(helper, "shared")


async def test_a_second_stream_on_the_same_thread_starts_afresh():
    agent = make([tool_call_message(("get_weather", {"city": "A"}, "a")), final_answer("one"),
                  final_answer("two")], tools=[get_weather])
    await collect(agent, thread="same")
    second = await collect(agent, thread="same")
    # Numbering restarts, and the final response no longer links to the first stream's tools.
    assert steps(second) == [
        ("status_update", "Performing agent tasks", "status_update_001", []),
        ("status_update", THINKING, "status_update_003", []),
        ("final_response", "two", "final_002", []),
    ]
    assert_clean(agent, "same")


async def test_concurrent_streams_of_one_agent_keep_their_threads_apart():
    agent = make([tool_call_message(("get_weather", {"city": "A", "delay": 0.02}, "a")),
                  tool_call_message(("get_weather", {"city": "B"}, "b")), final_answer("x"), final_answer("y")],
                 tools=[get_weather])
    first, second = await asyncio.gather(collect(agent, thread="A"), collect(agent, thread="B"))
    for events in (first, second):
        assert [s[2] for s in steps(events)] == ["status_update_001", "get_start_002", "get_done_003",
                                                 "status_update_005", "final_004"]
        assert steps(events)[4][3] == ["get_done_003"]
    assert_clean(agent, "A")
    assert_clean(agent, "B")


class StepsAgent(ToolLoopAgent):
    """A graph of fixed steps in a row: each adds its model message (None: adds nothing), then the graph ends."""

    def __init__(self, step_messages, **kwargs):
        self.step_messages = step_messages
        super().__init__(name="steps", instruction="Write.", model=ScriptedChatModel(), **kwargs)

    def define_graph(self, graph_builder):
        from langgraph.graph import END

        names = [f"step{i}" for i in range(len(self.step_messages))]
        for name, message in zip(names, self.step_messages):
            graph_builder.add_node(name, lambda state, m=message: {"messages": [m]} if m else {})
        graph_builder.set_entry_point(names[0])
        for first, then in zip(names, names[1:] + [END]):
            graph_builder.add_edge(first, then)
        return graph_builder.compile(checkpointer=self.checkpointer)


@pytest.mark.parametrize(("step_messages", "expected"), [
    # Model text after which the graph goes on is text between steps; the last is the answer.
    ([AIMessage("Draft."), AIMessage("Final.")], [(T.CONTENT_CHUNK, "Draft."), (T.FINAL_RESPONSE, "Final.")]),
    # A step that adds no message does not make the text before it any less the last word.
    ([AIMessage("Answer."), None], [(T.FINAL_RESPONSE, "Answer.")]),
    # A finish reason "stop" ends the run where it stands, as before.
    ([final_answer("Early."), AIMessage("Late.")], [(T.FINAL_RESPONSE, "Early."), (T.FINAL_RESPONSE, "Late.")]),
])
async def test_the_message_after_which_the_graph_ends_is_the_final_response(step_messages, expected):
    events = await collect(StepsAgent(step_messages))
    texts = [(e["event_type"], e["content"]) for e in events if e["event_type"] in (T.CONTENT_CHUNK, T.FINAL_RESPONSE)]
    assert texts == expected
    assert events[-1]["is_final"] is True and events[-1]["metadata"]["step_id"].startswith("final_")
    thinking = [i for i, e in enumerate(events) if e["content"] == THINKING]
    assert thinking == [i - 1 for i, e in enumerate(events) if e["event_type"] == T.FINAL_RESPONSE]
