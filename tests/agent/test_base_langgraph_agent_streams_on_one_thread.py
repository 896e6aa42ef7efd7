"""Two typed streams of one agent running at once on one thread id keep their own step links.

Two delegations to the same sub-agent in one model message run side by side under the
parent's thread id, also one level down, where the grandparent's stream carries both
sub-agents' forwarded tool events; so do two of the user's own streams started with one
thread id. Each stream links its steps exactly as it does when it runs alone: its tool calls
follow its own status and tool results, its final response its own tool steps, and no step
id comes twice.
The scripted models hold both streams mid-run at fixed points, so the interleaving is the
same on every run.
"""

import asyncio
from typing import Any

from langchain_core.messages import AIMessage, HumanMessage
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import tool
from pydantic import Field
from scripted_models import ScriptedChatModel, final_answer, tool_call_message

from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent
from vesk_agents.types import A2AStreamEventType as T

THREAD = "shared-thread"


class ConversationModel(ScriptedChatModel):
    """Answers each conversation from the script of its query (its first human message): the
    n-th answer of a conversation is script[n]. `gate(query, n)`, when set, is awaited before it."""

    scripts: dict[str, list[Any]] = Field(default_factory=dict, exclude=True)
    gate: Any = Field(default=None, exclude=True)

    @staticmethod
    def _position(messages):
        query = next(m.content for m in messages if isinstance(m, HumanMessage))
        return query, sum(isinstance(m, AIMessage) for m in messages)

    def _next_response(self, messages, kwargs):
        query, n = self._position(messages)
        self.responses = [self.scripts[query][n]]
        return super()._next_response(messages, kwargs)

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs):
        if self.gate is not None:
            await self.gate(*self._position(messages))
        return self._generate(messages, stop, **kwargs)

    async def _astream(self, messages, stop=None, run_manager=None, **kwargs):
        if self.gate is not None:
            await self.gate(*self._position(messages))
        for chunk in self._chunks(self._next_response(messages, kwargs)):
            yield chunk


@tool
def echo(text: str, config: RunnableConfig) -> str:
    """Echo a text, with the step of the tool call that asked for it."""
    return f"{text} after {config['configurable'].get('parent_step_id')}"


def links(events):
    return [(e["event_type"].value, e["metadata"].get("agent_name"), e["metadata"]["step_id"],
             e["metadata"]["previous_step_ids"], (e.get("tool_info") or {}).get("output")) for e in events]


async def stream(agent, query):
    return [e async for e in agent.arun_a2a_stream(query, configurable={"thread_id": THREAD})]


def echo_sub_agent(name):
    """A sub-agent that, for the query "one" or "two", echoes it once and answers "<query> done"."""
    def script(text):
        return [tool_call_message(("echo", {"text": text}, f"echo-{text}")), final_answer(f"{text} done")]

    model = ConversationModel(scripts={text: script(text) for text in ("one", "two")})
    return model, LangGraphReactAgent(name=name, instruction="Echo.", model=model, tools=[echo])


async def stream_with_sub_streams_held(sub_model, agent):
    """The agent's stream of "go", whose two sub-agent streams hold at their first model call
    until both are set up. No step id comes twice in it."""
    both_started = asyncio.Barrier(2)

    async def gate(query, n):
        if n == 0:
            await both_started.wait()

    sub_model.gate = gate
    events = await stream(agent, "go")
    ids = [e["metadata"]["step_id"] for e in events]
    assert len(set(ids)) == len(ids)
    return events


async def test_two_delegations_to_one_sub_agent_link_their_own_steps():
    sub_model, sub = echo_sub_agent("EchoAgent")

    def parent_for(*queries):
        calls = [("delegate_to_EchoAgent", {"query": q}, f"del-{q}") for q in queries]
        model = ConversationModel(scripts={"go": [tool_call_message(*calls), final_answer("all done")]})
        return LangGraphReactAgent(name="Coordinator", instruction="Coordinate.", model=model, agents=[sub])

    def delegation_links(events, text):
        """The step of the sub-agent's own tool result in the parent's stream, and what the
        delegation's result follows. That tool result follows its own call, whose step reached
        the tool."""
        [call] = [e for e in events if e["metadata"].get("agent_name") == "EchoAgent"
                  and e["event_type"] is T.TOOL_CALL and e["tool_info"]["tool_calls"][0]["args"] == {"text": text}]
        [own] = [e for e in events if e["metadata"].get("agent_name") == "EchoAgent"
                 and e["event_type"] is T.TOOL_RESULT and e["tool_info"]["output"].startswith(f"{text} after ")]
        assert own["tool_info"]["output"] == f"{text} after {call['metadata']['step_id']}"
        assert own["metadata"]["previous_step_ids"] == [call["metadata"]["step_id"]]
        [result] = [e for e in events if e["metadata"].get("agent_name") == "Coordinator"
                    and e["event_type"] is T.TOOL_RESULT and e["tool_info"]["output"] == f"[EchoAgent] {text} done"]
        return own["metadata"]["step_id"], result["metadata"]["previous_step_ids"]

    # Alone, a delegation's result follows exactly the sub-agent's own tool result.
    alone = await stream(parent_for("one"), "go")
    own, previous = delegation_links(alone, "one")
    assert previous == [own]

    events = await stream_with_sub_streams_held(sub_model, parent_for("one", "two"))
    results = []
    for text in ("one", "two"):
        own, previous = delegation_links(events, text)
        assert previous == [own]
        results.append(own)
    final = events[-1]
    assert final["event_type"] is T.FINAL_RESPONSE and final["content"] == "all done"
    assert set(results) <= set(final["metadata"]["previous_step_ids"])
    assert len(final["metadata"]["previous_step_ids"]) == 4
    assert sub._tool_parent_map_by_thread == {} and sub._completed_tool_steps_by_thread == {}


async def test_two_delegations_one_level_down_link_their_forwarded_results_to_their_own_calls():
    worker_model, worker = echo_sub_agent("Worker")

    def top_for(*queries):
        calls = [("delegate_to_Worker", {"query": q}, f"del-{q}") for q in queries]
        mid_model = ConversationModel(scripts={"mid": [tool_call_message(*calls), final_answer("mid done")]})
        mid = LangGraphReactAgent(name="Mid", instruction="Delegate.", model=mid_model, agents=[worker])
        top_model = ConversationModel(scripts={"go": [
            tool_call_message(("delegate_to_Mid", {"query": "mid"}, "del-mid")), final_answer("top done")]})
        return LangGraphReactAgent(name="Top", instruction="Delegate.", model=top_model, agents=[mid])

    def worker_links(events):
        """For each forwarded Worker tool result in Top's stream: the step of the forwarded
        call that asked for it (the step its tool was given), and what the result follows."""
        worker_events = [e for e in events if e["metadata"].get("agent_name") == "Worker"]
        calls = {c["id"]: e["metadata"]["step_id"] for e in worker_events if e["event_type"] is T.TOOL_CALL
                 for c in e["tool_info"]["tool_calls"]}
        results = [e for e in worker_events if e["event_type"] is T.TOOL_RESULT]
        for e in results:
            assert e["tool_info"]["output"].endswith(f" after {calls[e['tool_info']['id']]}")
        return [(calls[e["tool_info"]["id"]], e["metadata"]["previous_step_ids"]) for e in results]

    # Alone, the forwarded result follows the forwarded call it answers.
    [(call, previous)] = worker_links(await stream(top_for("one"), "go"))
    assert previous == [call]

    # Both Worker streams are set up before either calls its model, so both forwarded calls
    # reach Top's stream before either result.
    found = worker_links(await stream_with_sub_streams_held(worker_model, top_for("one", "two")))
    assert len(found) == 2 and len({call for call, _ in found}) == 2
    for call, previous in found:
        assert previous == [call]


async def test_two_streams_of_one_agent_on_one_thread_link_as_when_alone():
    def script(query):
        return [tool_call_message(("echo", {"text": f"{query}1"}, f"{query}-1")),
                tool_call_message(("echo", {"text": f"{query}2"}, f"{query}-2")), final_answer(f"{query} done")]

    model = ConversationModel(scripts={"A": script("A"), "B": script("B")})
    agent = LangGraphReactAgent(name="Worker", instruction="Work.", model=model, tools=[echo])
    # Each stream alone, one after the other, in this task: the streams below start from its
    # context, and so share its step counters.
    alone = {query: links(await stream(agent, query)) for query in ("A", "B")}
    assert [row[3] for row in alone["A"] if row[0] == "final_response"] == [["echo_done_003", "echo_done_005"]]

    # Both set up before either calls its model; A's second call waits for B's second, so B's
    # first result is in while A builds its second tool call; B answers only after A ended.
    both_started = asyncio.Barrier(2)
    b_second_call, a_ended = asyncio.Event(), asyncio.Event()

    async def gate(query, n):
        if n == 0:
            await both_started.wait()
        elif (query, n) == ("A", 1):
            await b_second_call.wait()
        elif (query, n) == ("B", 1):
            b_second_call.set()
        elif (query, n) == ("B", 2):
            await a_ended.wait()

    async def run_a():
        try:
            return await stream(agent, "A")
        finally:
            a_ended.set()

    model.gate = gate
    events_a, events_b = await asyncio.gather(run_a(), stream(agent, "B"))
    assert links(events_a) == alone["A"]
    assert links(events_b) == alone["B"]
    for events in (events_a, events_b):
        ids = [e["metadata"]["step_id"] for e in events]
        assert len(set(ids)) == len(ids)
    assert agent._tool_parent_map_by_thread == {} and agent._completed_tool_steps_by_thread == {}
    assert agent._last_status_step_id_by_thread == {} and agent._coordinator_completed_tool_steps_by_thread == {}
