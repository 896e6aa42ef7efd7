"""The typed event stream on the real ReAct agent.

The event-sequence tests of the graph agent base (test_base_langgraph_agent_event_stream.py)
run again here with LangGraphReactAgent in place of their test graph; where the ReAct agent's
own tool handling decides the events (references, streaming tools, the invoker road), the
sequences are checked below.
"""

import pathlib
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import test_base_langgraph_agent_event_stream as sequences  # noqa: E402
from react_agent_tools import CitingTool, Countdown, publish  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402
from vesk_core.schema import Chunk  # noqa: E402
from vesk_inference.schema import LMOutput, TokenUsage, ToolCall  # noqa: E402
from vesk_inference.testing import ScriptedLMInvoker  # noqa: E402

from vesk_agents.agent import langgraph_react_agent as lra  # noqa: E402
from vesk_agents.types import A2AStreamEventType as T  # noqa: E402

THINKING = sequences.THINKING
steps, collect, status, usage = sequences.steps, sequences.collect, sequences.status, sequences.usage


def make(responses, tools=(), name="weather", **kwargs):
    return lra.LangGraphReactAgent(
        name=name, instruction="Help.", tools=list(tools), model=ScriptedChatModel(responses=list(responses)),
        **kwargs,
    )


@pytest.fixture(autouse=True)
def react_agent_in_the_sequences(monkeypatch):
    monkeypatch.setattr(sequences, "make", make)


# The base's sequences whose tools behave the same on any graph agent that folds tool
# results into the state as the ReAct agent does.
REUSED = [
    "test_direct_answer_gives_status_thinking_and_final_response",
    "test_one_tool_call_is_linked_from_status_to_final_response",
    "test_parallel_pair_links_both_results_to_one_parent",
    "test_artifacts_ride_the_first_event_after_them_once_per_stream",
    "test_a_failing_tool_is_a_tool_result_and_the_stream_goes_on",
    "test_request_metadata_lies_under_every_parsed_event",
    "test_thread_id_given_as_number_is_keyed_as_text",
    "test_a_stream_without_thread_id_gives_random_ids_and_no_links",
    "test_memory_is_saved_once_early_with_the_final_response",
    "test_memory_is_saved_after_a_stream_without_final_response",
    "test_delegation_under_the_parent_thread_continues_one_numbering",
    "test_a_second_stream_on_the_same_thread_starts_afresh",
    "test_concurrent_streams_of_one_agent_keep_their_threads_apart",
]
globals().update({name: getattr(sequences, name) for name in REUSED})


async def test_references_of_a_citing_tool_go_on_the_final_response():
    agent = make([tool_call_message(("cite", {"source": "manual"}, "c1")), final_answer("See the manual.")],
                 tools=[CitingTool()], name="docs")
    events = await collect(agent)
    assert [e["event_type"] for e in events] == [T.STATUS_UPDATE, T.TOOL_CALL, T.TOOL_RESULT, T.STATUS_UPDATE,
                                                 T.FINAL_RESPONSE]
    assert events[-1]["references"] == [Chunk(content="content of manual", metadata={"source": "cite"})]
    assert all(e["references"] is None for e in events[:-1])


async def test_tool_usage_is_the_result_event_step_usage_and_joins_the_total():
    agent = make([tool_call_message(("publish", {"title": "T"}, "p1")), final_answer("Published.")],
                 tools=[publish], name="pub")
    events = await collect(agent)
    result, final = events[2], events[-1]
    assert result["event_type"] is T.TOOL_RESULT
    assert result["step_usage"] == {"input_tokens": 3, "output_tokens": 4, "total_tokens": 7}
    assert final["total_usage"] == {"input_tokens": 23, "output_tokens": 14, "total_tokens": 37}
    assert result["artifacts"][0]["name"] == "b.txt"


async def test_a_streaming_tool_forwards_its_chunks_into_the_custom_stream():
    countdown = Countdown()
    agent = make([tool_call_message(("countdown", {"n": 2}, "cd")), final_answer("Launched.")],
                 tools=[countdown], name="launcher")
    events = await collect(agent, metadata={"request_id": "r1"})
    assert steps(events) == [
        ("status_update", "Performing agent tasks", "status_update_001", []),
        ("tool_call", "Processing with tools: countdown", "coun_start_002", ["status_update_001"]),
        # The chunks name no tool, so their steps are named generically.
        ("tool_call", "tick 0", "tool_start_003", []),
        ("tool_call", "tick 1", "tool_start_004", []),
        ("tool_result", "counted", "coun_done_005", []),
        ("tool_result", "Processing with tools: countdown", "coun_done_006", ["coun_start_002"]),
        ("status_update", THINKING, "status_update_008", []),
        ("final_response", "Launched.", "final_007", ["coun_done_006"]),
    ]
    # Forwarded chunks keep their own metadata; the last chunk's tool_info output is the result.
    assert events[2]["metadata"]["tick"] == 0 and "request_id" not in events[2]["metadata"]
    assert events[5]["tool_info"]["output"] == "liftoff after 2"
    # The streaming tool always receives its run configuration, with the run's thread id.
    (call,) = countdown.calls
    assert call["n"] == 2 and call["config"]["configurable"]["thread_id"] == "t1"
    assert call["config"]["parent_step_id"] == "coun_start_002"


async def test_a_failing_streaming_tool_writes_an_error_event(caplog):
    caplog.set_level("ERROR", logger=lra.logger.name)
    countdown = Countdown(fail_after=1)
    agent = make([tool_call_message(("countdown", {"n": 3}, "cd")), final_answer("Aborted.")],
                 tools=[countdown], name="launcher")
    events = await collect(agent)
    error_text = "Error during streaming execution of tool 'countdown': countdown broke"
    kinds = [(e["event_type"], e["content"]) for e in events]
    assert kinds[2:5] == [
        (T.TOOL_CALL, "tick 0"),
        (T.ERROR, f"Error in countdown: {error_text}"),
        (T.TOOL_RESULT, "Processing with tools: countdown"),
    ]
    assert events[3]["tool_info"] == {"name": "countdown", "error": error_text}
    assert events[4]["tool_info"]["output"] == error_text
    assert any(r.getMessage() == f"Tool streaming error: {error_text}" and r.exc_info for r in caplog.records)


async def test_the_invoker_road_streams_typed_events_with_usage():
    invoker = ScriptedLMInvoker(
        responses=[
            LMOutput(tool_calls=[ToolCall(id="i1", name="cite", args={"source": "s"})],
                     token_usage=TokenUsage(input_tokens=4, output_tokens=2)),
            LMOutput(response="Cited.", token_usage=TokenUsage(input_tokens=6, output_tokens=3)),
        ]
    )
    agent = lra.LangGraphReactAgent(name="inv", instruction="Help.", tools=[CitingTool()], model=invoker)
    events = await collect(agent)
    assert [e["event_type"] for e in events] == [T.STATUS_UPDATE, T.TOOL_CALL, T.TOOL_RESULT, T.STATUS_UPDATE,
                                                 T.FINAL_RESPONSE]
    final = events[-1]
    assert final["content"] == "Cited."
    assert final["total_usage"] == {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15}
    assert final["references"][0].content == "content of s"
    assert events[1]["step_usage"] == {"input_tokens": 4, "output_tokens": 2, "total_tokens": 6}


async def test_a_sub_agent_answers_through_delegation_with_its_references():
    child = lra.LangGraphReactAgent(
        name="Helper", description="Looks sources up.", tools=[CitingTool()],
        model=ScriptedChatModel(responses=[tool_call_message(("cite", {"source": "x"})), final_answer("found x")]),
    )
    parent = make([], name="Boss", agents=[child])
    assert [t.name for t in parent.resolved_tools] == ["delegate_to_Helper"]
    parent.model.responses = [tool_call_message(("delegate_to_Helper", {"query": "find x"}, "d1")),
                              final_answer("Helper found x")]
    events = await collect(parent, thread="shared")
    kinds = [(e["event_type"], e["content"]) for e in events]
    assert kinds[1] == (T.TOOL_CALL, "Processing with sub-agents: delegate_to_Helper")
    # The sub-agent's own tool steps are forwarded into the parent's stream.
    assert (T.TOOL_CALL, "Processing with tools: cite") in kinds
    result = next(e for e in events if e["event_type"] is T.TOOL_RESULT and "delegate_to_Helper" in e["content"])
    assert "found x" in result["tool_info"]["output"]
    assert events[-1]["content"] == "Helper found x"
    assert events[-1]["references"] == [Chunk(content="content of x", metadata={"source": "cite"})]
