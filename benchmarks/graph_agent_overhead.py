"""Graph agent overhead: one arun through BaseLangGraphAgent vs the same graph invoked directly.

The graph has two nodes ("agent" calls a scripted chat model, bound to the tools once when
the graph is built, and "tools" runs its tool call and loops back), so every run is model
call, tool call, model call. The agent's run adds the memory hooks, the graph input and
configuration and the output formatting around the same compiled graph. Prints the median
time per run of both and their ratio, measured in one process run.
"""

import asyncio
import logging
import pathlib
import statistics
import sys
import time

_TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path[:0] = [str(_TESTS), str(_TESTS / "agent")]

from langchain_core.messages import HumanMessage, SystemMessage  # noqa: E402
from langchain_core.tools import tool  # noqa: E402
from langgraph_agents import ChatGraphAgent  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402

RUNS = 300


class PreboundAgent(ChatGraphAgent):
    """Binds the tools once per graph build instead of on every model call."""

    def define_graph(self, graph_builder):
        self._bound_model = self.model.bind_tools(self.resolved_tools)
        return super().define_graph(graph_builder)

    async def _agent_node(self, state, config):
        reply = await self._bound_model.ainvoke([SystemMessage(content=self.instruction), *state["messages"]], config)
        return {"messages": [reply]}
WARMUP = 30


@tool
def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


def script(runs):
    responses = []
    for n in range(runs):
        responses += [tool_call_message(("add", {"a": n, "b": 1})), final_answer(str(n + 1))]
    return responses


async def timed(run, runs):
    times = []
    for n in range(runs):
        start = time.perf_counter()
        await run(n)
        times.append(time.perf_counter() - start)
    return times


async def main():
    # The agent's info lines (one per rebuild, none per run with a given thread id) stay out of the way.
    logging.getLogger("vesk_agents").setLevel(logging.WARNING)
    total = 2 * (RUNS + WARMUP)
    model = ScriptedChatModel(responses=script(total))
    agent = PreboundAgent(name="bench", instruction="Add numbers.", model=model, tools=[add])
    graph = agent._compiled_graph

    async def through_agent(n):
        result = await agent.arun(f"{n} + 1?", configurable={"thread_id": f"agent-{n}"})
        assert result["output"] == str(int(result["full_final_state"]["messages"][2].content))

    async def direct(n):
        state = await graph.ainvoke(
            {"messages": [HumanMessage(content=f"{n} + 1?")]}, config={"configurable": {"thread_id": f"graph-{n}"}}
        )
        assert state["messages"][-1].content == state["messages"][2].content

    await timed(through_agent, WARMUP // 2)
    await timed(direct, WARMUP // 2)
    agent_times, direct_times = [], []
    for _ in range(RUNS // 10):
        agent_times += await timed(through_agent, 5)
        direct_times += await timed(direct, 5)
    agent_us = statistics.median(agent_times) * 1e6
    direct_us = statistics.median(direct_times) * 1e6
    print(
        f"{'arun of a two-node graph (median of ' + str(len(agent_times)) + ')':<48} "
        f"agent {agent_us:9.1f} us   graph.ainvoke {direct_us:9.1f} us   ratio {agent_us / direct_us:5.3f}"
    )


if __name__ == "__main__":
    asyncio.run(main())
