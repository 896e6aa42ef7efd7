"""A2AConnector against this package's own served agents (a LangGraphReactAgent and a GoogleADKAgent served
through `to_a2a` on 127.0.0.1): every result of the three entry points, field for field. The ids, times and
timestamps that differ from run to run are replaced by placeholders; everything else is compared whole."""

import asyncio
import json
import pathlib
import re

import pytest
from langchain_core.tools import StructuredTool

import scripted_adk_models as sam
from a2a_servers import A2AServer
from scripted_models import ScriptedChatModel, final_answer, tool_call_message
from vesk_agents.agent import GoogleADKAgent
from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent
from vesk_agents.utils.a2a_connector import A2AConnector
from vesk_agents.utils.artifact_helpers import create_artifact_command

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 16
ADK_MODEL = "scripted-own-servers"
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00")


async def make_chart(title: str):
    """Draw a chart with the given title."""
    return create_artifact_command(result=f"Chart '{title}' created.", artifact_data=PNG, artifact_name="chart.png",
                                   mime_type="image/png")


async def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


async def divide(a: float, b: float) -> float:
    """Divide a by b."""
    return a / b


def stable(value, ids):
    """The value with each id replaced by its order of first appearance, times and timestamps by markers."""
    if isinstance(value, dict):
        return {k: "<time>" if k in ("time", "execution_time") and isinstance(v, float) else stable(v, ids)
                for k, v in value.items()}
    if isinstance(value, list):
        return [stable(v, ids) for v in value]
    if isinstance(value, str):
        value = TIMESTAMP.sub("<timestamp>", value)
        return UUID.sub(lambda m: f"<id{ids.setdefault(m.group(0), len(ids))}>", value)
    return value


async def read_all(card, query):
    """The three entry points' results for one query, each call with its own remote task."""
    streamed = [r async for r in A2AConnector.astream_to_agent(card, query)]
    merged = await A2AConnector.asend_to_agent(card, query)
    blocking = await asyncio.to_thread(A2AConnector.send_to_agent, card, query)
    return [stable(streamed, {}), stable(merged, {}), stable(blocking, {})]


def graph_agent(responses):
    tools = [StructuredTool.from_function(coroutine=make_chart, name="make_chart", description=make_chart.__doc__)]
    model = ScriptedChatModel(responses=responses * 3)
    return LangGraphReactAgent(name="charts", instruction="Use the tools.", model=model, tools=tools)


def adk_agent(replies):
    sam.use_script(replies * 3, model=ADK_MODEL)
    return GoogleADKAgent(name="calculator", instruction="Use the tools.", model=ADK_MODEL, tools=[add, divide])


SCENARIOS = {
    "graph: tool with a file, then the answer": lambda: graph_agent([
        tool_call_message(("make_chart", {"title": "Sales"}, "call_chart"), content="Let me draw it."),
        final_answer("The chart is ready."),
    ]),
    "graph: the answer alone": lambda: graph_agent([final_answer("Hello.")]),
    "adk: tool, then the answer": lambda: adk_agent([sam.call("add", {"a": 1, "b": 2}), "The result is 3."]),
    "adk: a streamed answer": lambda: adk_agent([sam.stream("Hel", "lo ", "there.")]),
}


@pytest.fixture
def serve_agent():
    servers = []

    def start(agent):
        server = A2AServer(agent, name="Own Agent").start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()
    sam.clear_scripts()


@pytest.mark.parametrize("scenario", list(SCENARIOS))
async def test_results_against_own_served_agents(serve_agent, scenario):
    server = serve_agent(SCENARIOS[scenario]())
    got = await read_all(server.card, "Please help")
    assert got == EXPECTED[scenario]


# The results as they were before the connector learnt to read other servers' replies: astream_to_agent's
# list, then asend_to_agent's and send_to_agent's result, for each scenario.
EXPECTED = json.loads((pathlib.Path(__file__).parent / "a2a_connector_own_servers.json").read_text())


async def test_a_failed_task_of_an_own_agent_ends_final(serve_agent):
    """A task that fails ends its reply with a final failed status: the result is final, its reason the content."""
    server = serve_agent(adk_agent([sam.call("divide", {"a": 1, "b": 0})]))
    streamed, merged, blocking = await read_all(server.card, "Please divide 1 by 0")
    for result in (streamed[-1], merged, blocking):
        assert (result["status"], result["task_state"], result["final"]) == ("success", "failed", True)
        assert "division by zero" in result["content"]
