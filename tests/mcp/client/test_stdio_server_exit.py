"""A stdio MCP server ends by itself (its input closed, its own exit run) when the event loop of
the agent that used it ends, with one `asyncio.run(agent.arun(...))` per question, as the SDK's
own client leaves it with one session per `asyncio.run`; and a run cut while its server starts
leaves no stream open and no server running."""

import asyncio
import pathlib
import subprocess
import sys

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import mcp_servers
import scripted_adk_models as sam
from bounds import scaled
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


# For each agent kind, a run cut at once by each of asyncio's time bounds while the agent opens
# its stdio server, then a whole run on the same agent; every ResourceWarning of the process is an
# error. One process for both kinds: importing ADK takes most of its time.
_CUT_THEN_RUN = """
import asyncio, gc, sys
sys.path[:0] = PATHS
import test_stdio_server_exit as here

async def main(make_agent):
    agent = make_agent(SETTINGS)
    try:
        async with asyncio.timeout(0):
            await agent.arun("cut")
    except TimeoutError:
        pass
    try:
        await asyncio.wait_for(agent.arun("cut"), 0)
    except TimeoutError:
        pass
    print(make_agent.__name__, (await agent.arun("question 0"))["output"])

for make_agent in (here.graph_agent, here.adk_agent):
    asyncio.run(main(make_agent))
gc.collect()
"""


def test_a_run_cut_while_its_stdio_server_starts_leaves_nothing_open(tmp_path):
    starts, exits = tmp_path / "starts", tmp_path / "exits"
    paths = [str(pathlib.Path(__file__).resolve().parent), str(pathlib.Path(mcp_servers.__file__).parent),
             str(pathlib.Path(sam.__file__).parent)]
    script = f"PATHS = {paths!r}\nSETTINGS = {mcp_servers.stdio_config(starts, exits=exits)!r}\n" + _CUT_THEN_RUN

    run = subprocess.run([sys.executable, "-W", "error::ResourceWarning", "-c", script], capture_output=True,
                         text=True, timeout=scaled(120))

    assert run.returncode == 0, run.stderr
    assert {"graph_agent a0", "adk_agent a0"} <= set(run.stdout.splitlines())
    assert "ResourceWarning" not in run.stderr, run.stderr
    # Every server that got to run ended by itself.
    assert sorted(mcp_servers.started(exits)) == sorted(mcp_servers.started(starts))
