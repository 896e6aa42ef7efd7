"""What delegating to a sub-agent costs over running the sub-agent directly.

A sub-agent (a LangGraphReactAgent on a scripted chat model) answers one query with
one model message asking for CALLS tool calls, then a final answer. It is run in three
ways, each round, in one process:

  direct      the sub-agent's own arun_a2a_stream, consumed to its end
  tool        the sub-agent behind its delegation tool, awaited inside a one-node
              LangGraph graph streamed in custom mode (the tool's own cost: the
              stream consumption, the forwarding of every tool event with its step
              links, and the shaping of the answer)
  two-level   a parent LangGraphReactAgent that delegates the query to the sub-agent
              (its model asks for the delegation, then answers), consumed through the
              parent's arun_a2a_stream

Prints milliseconds per run (best of several rounds) and the ratios tool / direct and
two-level / direct. The two-level run also pays the parent's own two model calls, its
tool node and its event stream.
"""

import asyncio
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from langchain_core.tools import tool  # noqa: E402
from langgraph.graph import START, StateGraph  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402
from typing_extensions import TypedDict  # noqa: E402

from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent  # noqa: E402
from vesk_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager  # noqa: E402

CALLS = 5  # tool calls of the sub-agent per run
RUNS = 40  # runs per round
ROUNDS = 5


@tool
def lookup(key: str) -> str:
    """Look a key up."""
    return f"value of {key}"


def sub_script():
    calls = [("lookup", {"key": f"k{i}"}) for i in range(CALLS)]
    return [tool_call_message(*calls), final_answer("all looked up")]


def parent_script():
    return [tool_call_message(("delegate_to_LookupAgent", {"query": "look them up"})), final_answer("done")]


class State(TypedDict):
    result: object


def tool_graph(delegation_tool):
    async def node(state, config):
        return {"result": await delegation_tool.ainvoke({"query": "look them up"}, config)}

    graph = StateGraph(State)
    graph.add_node("delegate", node)
    graph.add_edge(START, "delegate")
    return graph.compile()


async def main():
    sub_model = ScriptedChatModel()
    sub = LangGraphReactAgent(name="LookupAgent", instruction="Look things up.", model=sub_model, tools=[lookup])
    parent_model = ScriptedChatModel()
    parent = LangGraphReactAgent(name="Coordinator", instruction="Delegate.", model=parent_model, agents=[sub])
    [delegation_tool] = DelegationToolManager().register_resources([sub])
    graph = tool_graph(delegation_tool)

    async def direct(i):
        sub_model.responses = sub_script()
        async for _ in sub.arun_a2a_stream("look them up", configurable={"thread_id": f"d{i}"}):
            pass

    async def through_tool(i):
        sub_model.responses = sub_script()
        forwarded = [e async for e in graph.astream({"result": None}, {"configurable": {"thread_id": f"t{i}"}},
                                                     stream_mode="custom")]
        assert len(forwarded) == 1 + CALLS  # one call event, one result per call

    async def two_level(i):
        sub_model.responses = sub_script()
        parent_model.responses = parent_script()
        async for _ in parent.arun_a2a_stream("look them up", configurable={"thread_id": f"p{i}"}):
            pass

    ways = {"direct": direct, "tool": through_tool, "two-level": two_level}
    best = dict.fromkeys(ways, float("inf"))
    for _ in range(ROUNDS):
        for name, run in ways.items():
            start = time.perf_counter()
            for i in range(RUNS):
                await run(i)
            best[name] = min(best[name], (time.perf_counter() - start) / RUNS)

    print(f"delegation overhead, sub-agent with {CALLS} tool calls per run, best of {ROUNDS} rounds of {RUNS} runs")
    for name, seconds in best.items():
        print(f"  {name:10s} {seconds * 1e3:8.2f} ms per run")
    print(f"  ratio tool / direct       {best['tool'] / best['direct']:.2f}")
    print(f"  ratio two-level / direct  {best['two-level'] / best['direct']:.2f}")


if __name__ == "__main__":
    import logging

    # Log lines would dominate the timings; the benchmark measures the work, not the logging.
    import vesk_agents.utils.logger_manager  # noqa: F401  (takes over the root logger first)

    logging.getLogger().setLevel(logging.WARNING)
    asyncio.run(main())
