"""LangGraphReactAgent.arun against LangGraph's prebuilt ReAct agent and a bare graph.

All three run the same conversation on the same scripted chat model
(tests/scripted_models.py) with the same asynchronous tools, in one process:

  react      this package's LangGraphReactAgent, arun(query)
  prebuilt   langgraph.prebuilt.create_react_agent(model, tools), ainvoke
  bare       a plain Python StateGraph of the same shape: an agent node that binds the
             tools and calls the model, a tools node that runs every call as its own task
             and answers each with a ToolMessage, the same conditional edge

Two conversations: five tool calls over three model turns (2 + 3 calls, then the
answer), and fifty over six (5 turns of 10 parallel calls, then the answer). The
scripted model costs the same on every road, so the differences are the agents' own
per-run cost: state handling, tool-call bookkeeping (timing, configuration, usage,
artifacts, references) and graph overhead. Log output is raised to WARNING for the
measurement (writing log lines is not what is compared).

Prints milliseconds per run (best mean of several rounds, the roads taking turns) and
the ratios react / prebuilt and react / bare, and the cost of one bind_tools: the
ReAct agent binds the tools at every model call (so does the bare graph), the prebuilt
agent once when it is built.
"""

import asyncio
import logging
import pathlib
import sys
import time
from typing import Annotated

TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))

from langchain_core.messages import AIMessage, HumanMessage, SystemMessage, ToolMessage  # noqa: E402
from langchain_core.tools import tool  # noqa: E402
from langgraph.graph import END, StateGraph, add_messages  # noqa: E402
from langgraph.prebuilt import create_react_agent  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402
from typing_extensions import TypedDict  # noqa: E402

from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent  # noqa: E402

from _timing import best_mean_seconds  # noqa: E402

ROUNDS = 7
INSTRUCTION = "Look things up with the tools, then answer."


@tool
async def lookup(key: str) -> str:
    """Look a key up."""
    return f"value of {key}"


@tool
async def convert(amount: float, unit: str) -> str:
    """Convert an amount into a unit."""
    return f"{amount * 2} {unit}"


TOOLS = [lookup, convert]


def script(turns: list[int]) -> list[AIMessage]:
    """One model turn per entry, asking for that many tool calls, then the answer."""
    messages = []
    for turn, calls in enumerate(turns):
        wanted = []
        for i in range(calls):
            if i % 2:
                wanted.append(("convert", {"amount": float(i), "unit": "eur"}, f"t{turn}c{i}"))
            else:
                wanted.append(("lookup", {"key": f"k{turn}.{i}"}, f"t{turn}c{i}"))
        messages.append(tool_call_message(*wanted))
    messages.append(final_answer("All looked up."))
    return messages


class BareState(TypedDict):
    messages: Annotated[list, add_messages]


def bare_graph(model: ScriptedChatModel):
    by_name = {t.name: t for t in TOOLS}

    async def agent(state, config):
        reply = await model.bind_tools(TOOLS).ainvoke([SystemMessage(content=INSTRUCTION), *state["messages"]], config)
        return {"messages": [reply]}

    async def one_call(call, config):
        output = await by_name[call["name"]].ainvoke(call["args"], config)
        return ToolMessage(content=str(output), tool_call_id=call["id"])

    async def tools(state, config):
        tasks = [asyncio.create_task(one_call(call, config)) for call in state["messages"][-1].tool_calls]
        return {"messages": [await done for done in asyncio.as_completed(tasks)]}

    def route(state):
        last = state["messages"][-1]
        return "tools" if isinstance(last, AIMessage) and last.tool_calls else END

    builder = StateGraph(BareState)
    builder.add_node("agent", agent)
    builder.add_node("tools", tools)
    builder.set_entry_point("agent")
    builder.add_conditional_edges("agent", route, {"tools": "tools", END: END})
    builder.add_edge("tools", "agent")
    return builder.compile()


def make_runners(conversation: list[AIMessage]):
    """Three coroutine factories, each running the conversation once from a fresh script."""
    models = {name: ScriptedChatModel() for name in ("react", "prebuilt", "bare")}

    def reset(name):
        model = models[name]
        model.responses = [m.model_copy(deep=True) for m in conversation]
        model.calls.clear()
        model.call_kwargs.clear()
        return model

    react = LangGraphReactAgent(name="bench", instruction=INSTRUCTION, model=models["react"], tools=TOOLS)
    prebuilt = create_react_agent(models["prebuilt"], TOOLS, prompt=INSTRUCTION)
    bare = bare_graph(models["bare"])
    config = {"configurable": {"thread_id": "bench"}}

    async def run_react():
        reset("react")
        result = await react.arun("go", configurable={"thread_id": "bench"})
        return result["output"]

    async def run_prebuilt():
        reset("prebuilt")
        state = await prebuilt.ainvoke({"messages": [HumanMessage(content="go")]}, config=config)
        return state["messages"][-1].content

    async def run_bare():
        reset("bare")
        state = await bare.ainvoke({"messages": [HumanMessage(content="go")]}, config=config)
        return state["messages"][-1].content

    return {"react": run_react, "prebuilt": run_prebuilt, "bare": run_bare}


def binding_cost(repeats: int = 200) -> float:
    """Seconds of one bind_tools of the scripted model (converting the tools' schemas)."""
    model = ScriptedChatModel()
    start = time.perf_counter()
    for _ in range(repeats):
        model.bind_tools(TOOLS)
    return (time.perf_counter() - start) / repeats


async def main():
    logging.getLogger().setLevel(logging.WARNING)
    cases = [("5 tool calls, 3 model turns", [2, 3], 40), ("50 tool calls, 6 model turns", [10] * 5, 8)]
    for title, turns, repeats in cases:
        times = await best_mean_seconds(make_runners(script(turns)), ROUNDS, repeats, "All looked up.")
        print(f"{title}:")
        for name, seconds in times.items():
            print(f"  {name:9s} {seconds * 1000:8.2f} ms per run")
        print(f"  react / prebuilt = {times['react'] / times['prebuilt']:.2f}")
        print(f"  react / bare     = {times['react'] / times['bare']:.2f}")
    print(f"bind_tools per model call (react and bare bind at every call, prebuilt once): "
          f"{binding_cost() * 1000:.2f} ms")


if __name__ == "__main__":
    asyncio.run(main())
