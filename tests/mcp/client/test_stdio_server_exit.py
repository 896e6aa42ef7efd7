"""A stdio MCP server ends by itself (its input closed, its own exit run) when the event loop of
the agent that used it ends, with one `asyncio.run(agent.arun(...))` per question, as the SDK's
own client leaves it with one session per `asyncio.run`."""

import asyncio

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import mcp_servers
import scripted_adk_models as sam
from scripted_models import ScriptedOpenAIChatModel, final_answer, tool_call_message

from vesk_agents.agent import GoogleADKAgent, LangGraphReactAgent

RUNS = 4


def graph_agent(settings):
    model = ScriptedOpenAIChatModel(responses=[
        message for run in range(RUNS)
        for message in (tool_call_message(("echo", {"text": f"q{run}"})), final_answer(f"a{run}"))])
    agent = LangGraphReactAgent(name="forecaster", instruction="Use the tools.", model=model)
    agent.add_mcp_server({"tools": settings})
    return agent


def adk_agent(settings):
    sam.use_script([reply for run in range(RUNS) for reply in (sam.call("echo", {"text": f"q{run}"}), f"a{run}")])
    agent = GoogleADKAgent(name="forecaster", instruction="Use the tools.", model=sam.DEFAULT_MODEL)
    agent.add_mcp_server({"tools": settings})
    return agent


@pytest.fixture(autouse=True)
def _scripts():
    yield
    sam.clear_scripts()


@pytest.mark.parametrize("make_agent", [graph_agent, adk_agent], ids=["graph", "adk"])
def test_every_server_of_a_run_per_asyncio_run_exits_by_itself(make_agent, tmp_path):
    starts, exits = tmp_path / "starts", tmp_path / "exits"
    agent = make_agent(mcp_servers.stdio_config(starts, exits=exits))

    answers = [asyncio.run(agent.arun(f"question {run}"))["output"] for run in range(RUNS)]

    assert answers == [f"a{run}" for run in range(RUNS)]
    # asyncio.run returns once the loop's sessions have closed, their servers' exits awaited.
    started = mcp_servers.started(starts)
    assert len(started) >= RUNS
    assert sorted(mcp_servers.started(exits)) == sorted(started)


def test_the_sdks_own_client_leaves_its_servers_the_same_exit(tmp_path):
    starts, exits = tmp_path / "starts", tmp_path / "exits"
    settings = mcp_servers.stdio_config(starts, exits=exits)

    async def one_question():
        async with stdio_client(StdioServerParameters(command=settings["command"], args=settings["args"])) as streams:
            async with ClientSession(*streams) as session:
                await session.initialize()
                await session.call_tool("echo", {"text": "x"})

    for _ in range(RUNS):
        asyncio.run(one_question())

    assert mcp_servers.started(exits) == mcp_servers.started(starts)
    assert len(mcp_servers.started(starts)) == RUNS
