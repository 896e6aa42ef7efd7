"""The typed event stream's cost: arun_a2a_stream vs iterating the same graph's astream.

A ten-step scripted run: the chat model asks for one tool call nine times, then answers,
over a real LangGraph graph (model node and tool node, tests/agent/event_stream_agents.py).
Each round reads the run twice:

  astream          the compiled graph's astream in the "values" and "custom" modes, the
                   items counted and dropped
  arun_a2a_stream  the agent's typed event stream over the same graph: memory hooks, graph
                   input and configuration, thread context, step ids and links, event
                   building and enrichment, completion and clean-up

Then the same items, recorded once, are replayed to the stream by a stand-in for the
compiled graph, so that the time left is the stream's own cost per event.

Prints the median time per run of both, events (items) per run and per second, the ratios,
and the stream's own microseconds per event, measured in one process run.
"""

import asyncio
import logging
import pathlib
import statistics
import sys
import time

_TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path[:0] = [str(_TESTS), str(_TESTS / "agent")]

from event_stream_agents import ToolLoopAgent, get_weather  # noqa: E402
from langchain_core.messages import HumanMessage, SystemMessage  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402

from vesk_agents.agent.types import StreamMode  # noqa: E402

STEPS = 10  # model steps per run: nine tool calls, then the answer
RUNS = 200
WARMUP = 20


class PreboundAgent(ToolLoopAgent):
    """Binds the tools once per graph build instead of on every model call, so that the
    model's own cost does not hide the stream's."""

    def define_graph(self, graph_builder):
        self._bound_model = self.model.bind_tools(self.resolved_tools)
        return super().define_graph(graph_builder)

    async def _agent_node(self, state, config):
        reply = await self._bound_model.ainvoke([SystemMessage(content=self.instruction), *state["messages"]], config)
        return {"messages": [reply], "total_usage": reply.usage_metadata}


class ReplayedGraph:
    """Stands for the compiled graph: astream replays recorded items."""

    def __init__(self, items):
        self.items = items

    async def astream(self, graph_input, config=None, stream_mode=None):
        for item in self.items:
            yield item


def script(runs):
    responses = []
    for run in range(runs):
        for step in range(STEPS - 1):
            responses.append(tool_call_message(("get_weather", {"city": f"c{step}"}, f"call_{run}_{step}")))
        responses.append(final_answer(f"answer {run}"))
    return responses


async def main():
    logging.getLogger("vesk_agents").setLevel(logging.WARNING)
    model = ScriptedChatModel(responses=script(2 * (RUNS + WARMUP) + 1))
    agent = PreboundAgent(name="bench", instruction="Report the weather.", model=model, tools=[get_weather])
    graph = agent._compiled_graph
    modes = [StreamMode.VALUES, StreamMode.CUSTOM]

    async def through_stream(n):
        count = 0
        async for _ in agent.arun_a2a_stream(f"Weather {n}?", configurable={"thread_id": f"stream-{n}"}):
            count += 1
        return count

    async def direct(n):
        count = 0
        graph_input = {"messages": [HumanMessage(content=f"Weather {n}?")], "metadata": {}, "artifacts": []}
        async for _ in graph.astream(graph_input, config={"configurable": {"thread_id": f"graph-{n}"}},
                                     stream_mode=modes):
            count += 1
        return count

    async def timed(run, n):
        start = time.perf_counter()
        count = await run(n)
        return time.perf_counter() - start, count

    for n in range(WARMUP):
        await timed(through_stream, n)
        await timed(direct, n)
    stream_times, direct_times = [], []
    events = items = 0
    for n in range(RUNS):
        seconds, events = await timed(through_stream, n)
        stream_times.append(seconds)
        seconds, items = await timed(direct, n)
        direct_times.append(seconds)

    stream_s, direct_s = statistics.median(stream_times), statistics.median(direct_times)
    print(f"ten-step run (median of {RUNS}):")
    print(f"  astream          {direct_s * 1e3:8.3f} ms/run  {items:3d} items/run   {items / direct_s:9.0f} items/s")
    print(f"  arun_a2a_stream  {stream_s * 1e3:8.3f} ms/run  {events:3d} events/run  {events / stream_s:9.0f} events/s")
    print(f"  time per run ratio arun_a2a_stream / astream {stream_s / direct_s:6.3f}; "
          f"events/s / items/s {(events / stream_s) / (items / direct_s):6.3f}")

    recorded = []
    async for item in graph.astream({"messages": [HumanMessage(content="Weather?")], "metadata": {}, "artifacts": []},
                                    config={"configurable": {"thread_id": "recorded"}}, stream_mode=modes):
        recorded.append(item)
    replay = ReplayedGraph(recorded)
    agent._compiled_graph = replay

    async def replayed_only(n):
        count = 0
        async for _ in replay.astream(None):
            count += 1
        return count

    replay_times, bare_times = [], []
    for n in range(10 * RUNS):
        seconds, events = await timed(through_stream, n)
        replay_times.append(seconds)
        seconds, _ = await timed(replayed_only, n)
        bare_times.append(seconds)
    own_us = (statistics.median(replay_times) - statistics.median(bare_times)) * 1e6
    print(f"replayed items (median of {10 * RUNS}): the stream's own cost {own_us:8.1f} us/run, "
          f"{own_us / events:6.1f} us/event")


if __name__ == "__main__":
    asyncio.run(main())
