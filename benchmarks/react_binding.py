"""LangGraphReactAgent.arun against LangGraph's prebuilt agent, binding per call and once.

Every road runs the same conversation on the same scripted chat model class
(tests/scripted_models.py, whose bind_tools converts each tool as real chat models do):

  react      this package's LangGraphReactAgent, arun(query); it binds the tools at every
             model call
  per-call   langgraph.prebuilt.create_react_agent with a dynamic model that binds at every
             model call: create_react_agent(lambda state, runtime: model.bind_tools(tools), tools)
  once       create_react_agent(model, tools): bound once, when the agent is built

Rows:
  tools      2 model calls + 1 tool call, with 1, 10 and 100 tools offered
  calls      one tool, 5 tool calls over 3 model turns and 50 over 6
  made       binding 100 tools the package makes, whose call schema is computed once, against
             100 plain tools: delegation tools, and the LangChain MCP client's tools of a
             FastMCP server with 100 tools (started over stdio)

Prints milliseconds per run (medians over paired rounds, the roads taking turns) and the
medians of the per-round ratios react / per-call and react / once.
"""

import asyncio
import logging
import pathlib
import statistics
import sys
import textwrap
import time

TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))

from langchain_core.messages import AIMessage, HumanMessage  # noqa: E402
from langchain_core.tools import StructuredTool  # noqa: E402
from langgraph.prebuilt import create_react_agent  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402

from _timing import round_seconds  # noqa: E402

from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent  # noqa: E402
from vesk_agents.mcp.client.langchain import LangchainMCPClient  # noqa: E402

ROUNDS = 7
INSTRUCTION = "Look things up with the tools, then answer."


def make_tools(n: int) -> list:
    tools = []
    for i in range(n):
        async def lookup(key: str, limit: int = 10) -> str:
            return f"value of {key}"

        tools.append(StructuredTool.from_function(coroutine=lookup, name=f"lookup_{i}",
                                                  description=f"Look a key up in table {i}."))
    return tools


def script(turns: list[int]) -> list[AIMessage]:
    """One model turn per entry, asking for that many calls of lookup_0, then the answer."""
    messages = [tool_call_message(*[("lookup_0", {"key": f"k{t}.{i}"}, f"t{t}c{i}") for i in range(calls)])
                for t, calls in enumerate(turns)]
    messages.append(final_answer("All looked up."))
    return messages


def make_runners(tools: list, conversation: list[AIMessage]):
    models = {name: ScriptedChatModel() for name in ("react", "per-call", "once")}

    def reset(name):
        model = models[name]
        model.responses = [m.model_copy(deep=True) for m in conversation]
        model.calls.clear()
        model.call_kwargs.clear()

    react = LangGraphReactAgent(name="bench", instruction=INSTRUCTION, model=models["react"], tools=tools)
    per_call_model = models["per-call"]
    per_call = create_react_agent(lambda state, runtime: per_call_model.bind_tools(tools), tools, prompt=INSTRUCTION)
    once = create_react_agent(models["once"], tools, prompt=INSTRUCTION)
    config = {"configurable": {"thread_id": "bench"}}

    async def run_react():
        reset("react")
        return (await react.arun("go", configurable={"thread_id": "bench"}))["output"]

    def prebuilt(name, graph):
        async def run():
            reset(name)
            state = await graph.ainvoke({"messages": [HumanMessage(content="go")]}, config=config)
            return state["messages"][-1].content

        return run

    return {"react": run_react, "per-call": prebuilt("per-call", per_call), "once": prebuilt("once", once)}


async def measure(runners, repeats: int) -> tuple[dict, dict]:
    """Medians of seconds per run and of the per-round ratios react / other."""
    times = await round_seconds(runners, ROUNDS, repeats, "All looked up.")
    ratios = {name: statistics.median(r / o for r, o in zip(times["react"], times[name]))
              for name in runners if name != "react"}
    return {name: statistics.median(t) for name, t in times.items()}, ratios


def report(title, medians, ratios):
    roads = "   ".join(f"{name} {seconds * 1000:7.2f} ms" for name, seconds in medians.items())
    print(f"{title:<32} {roads}   react/per-call {ratios['per-call']:.2f}   react/once {ratios['once']:.2f}")


def binding_cost(model, tools, repeats: int) -> float:
    start = time.perf_counter()
    for _ in range(repeats):
        model.bind_tools(tools)
    return (time.perf_counter() - start) / repeats


def made_tools_binding(kind: str, made: list) -> None:
    """bind_tools of the package's own tool objects vs as many plain tools."""
    plain = make_tools(len(made))
    model = ScriptedChatModel()
    binding_cost(model, made, 2), binding_cost(model, plain, 2)
    made_t, plain_t, ratios = [], [], []
    for _ in range(ROUNDS):
        m, p = binding_cost(model, made, 5), binding_cost(model, plain, 5)
        made_t.append(m)
        plain_t.append(p)
        ratios.append(m / p)
    print(f"bind_tools of {len(made)} {kind} {statistics.median(made_t) * 1000:7.2f} ms   "
          f"of {len(plain)} plain tools {statistics.median(plain_t) * 1000:7.2f} ms   "
          f"ratio {statistics.median(ratios):.2f}")


def delegation_tools() -> list:
    subs = [LangGraphReactAgent(name=f"sub_{i}", instruction="Answer.", model=ScriptedChatModel(),
                                description=f"Sub-agent {i}.") for i in range(100)]
    parent = LangGraphReactAgent(name="parent", instruction="Delegate.", model=ScriptedChatModel(), agents=subs)
    return [t for t in parent.resolved_tools if t.name.startswith("delegate")] or list(parent.resolved_tools)


# A FastMCP server whose 100 tools take the plain tools' arguments.
MCP_SERVER = textwrap.dedent("""
    from mcp.server.fastmcp import FastMCP

    server = FastMCP("bench", log_level="WARNING")
    for i in range(100):
        async def lookup(key: str, limit: int = 10) -> str:
            return f"value of {key}"

        server.add_tool(lookup, name=f"lookup_{i}", description=f"Look a key up in table {i}.")
    server.run("stdio")
""")


async def mcp_tools() -> list:
    client = LangchainMCPClient({"bench": {"transport": "stdio", "command": sys.executable,
                                           "args": ["-c", MCP_SERVER]}})
    return await client.get_tools()


async def main():
    logging.getLogger().setLevel(logging.WARNING)
    for n, repeats in ((1, 30), (10, 10), (100, 2)):
        report(f"{n} tool(s), 2 model calls + 1 tool call", *await measure(make_runners(make_tools(n), script([1])),
                                                                              repeats))
    for title, turns, repeats in (("one tool, 5 calls / 3 turns", [2, 3], 20),
                                  ("one tool, 50 calls / 6 turns", [10] * 5, 4)):
        report(title, *await measure(make_runners(make_tools(1), script(turns)), repeats))
    made_tools_binding("delegation tools", delegation_tools())
    made_tools_binding("MCP tools", await mcp_tools())


if __name__ == "__main__":
    asyncio.run(main())
