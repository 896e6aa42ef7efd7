"""GoogleADKAgent's remote tools: A2A agents as tools (against real A2A servers on 127.0.0.1) and MCP
servers (recorded, then loaded from a real MCP server over stdio)."""

import asyncio
import logging
import sys
from pathlib import Path

import pytest
from a2a.server.agent_execution import RequestContext
from a2a.types import AgentCard, TaskState
from google.adk import Runner
from google.adk.tools import FunctionTool
from google.adk.tools.langchain_tool import LangchainTool
from google.genai import types as genai_types
from langchain_core.tools import BaseTool as LangchainBaseTool
from pydantic import BaseModel

import a2a_servers
import scripted_adk_models as sam
from a2a_servers import ScriptedExecutor, closed_port_card, serve_a2a
from a2a_servers import events as ev
from vesk_agents.agent import google_adk_agent as module
from vesk_agents.agent.google_adk_agent import A2ATool, A2AToolInput, GoogleADKAgent, create_a2a_tool
from vesk_agents.utils.a2a_connector import A2AConnector

LOGGER = "vesk_agents.agent.google_adk_agent"
WEATHER_SERVER = Path(__file__).parent / "mcp_weather_server.py"


def make(tools=None, model="scripted-model", **kwargs):
    return GoogleADKAgent(name="Caller", instruction="Use your tools.", model=model, tools=tools, **kwargs)


def add(a: int, b: int) -> int:
    """Add two numbers."""
    return a + b


def subtract(a: int, b: int) -> int:
    """Subtract b from a."""
    return a - b


def answer(text):
    """A script that answers every request with one final text artifact."""

    def script(ctx: RequestContext):
        return [
            ev.status(ctx, TaskState.working, "Thinking"),
            ev.text_artifact(ctx, f"{text}: {ctx.get_user_input()}", last_chunk=True, name="final_response"),
            ev.status(ctx, TaskState.completed, final=True),
        ]

    return script


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


@pytest.fixture
def remote():
    with serve_a2a(ScriptedExecutor(answer("remote says")), name="Weather Agent") as server:
        yield server


@pytest.fixture(autouse=True)
def _scripts():
    yield
    sam.clear_scripts()


def card(name, url="http://127.0.0.1:9/", description="Knows things."):
    return a2a_servers.agent_card(url, name=name, description=description)


async def run_turn(agent, text="hello"):
    """One ADK turn over the agent's native agent with a real Runner; returns the events."""
    runner = Runner(agent=agent.adk_native_agent, app_name="tests", session_service=agent.session_service)
    session = agent.session_service.create_session(app_name="tests", user_id="u")
    message = genai_types.Content(role="user", parts=[genai_types.Part(text=text)])
    return [e async for e in runner.run_async(user_id="u", session_id=session.id, new_message=message)]


# ---------------------------------------------------------------- the A2A tool


def test_a2a_tool_input_schema():
    assert issubclass(A2AToolInput, BaseModel)
    assert A2AToolInput.__doc__ == "Input for the A2ATool."
    assert list(A2AToolInput.model_fields) == ["query"]
    assert A2AToolInput.model_fields["query"].is_required()
    assert A2AToolInput(query="hi").query == "hi"
    with pytest.raises(ValueError):
        A2AToolInput()


def test_a2a_tool_fields():
    assert issubclass(A2ATool, LangchainBaseTool)
    assert A2ATool.__doc__ == "A tool that communicates with an A2A agent."
    fields = A2ATool.model_fields
    assert fields["name"].default == "a2a_tool"
    assert fields["description"].default == "A tool that communicates with an A2A agent."
    assert fields["args_schema"].default is A2AToolInput
    assert fields["agent_card"].is_required()
    assert fields["agent_card"].description == "The agent card to communicate with."
    own = [n for n in A2ATool.__annotations__]
    assert own == ["name", "description", "args_schema", "agent_card"]
    tool = A2ATool(agent_card=card("X"))
    assert (tool.name, tool.args) == ("a2a_tool", {"query": {"title": "Query", "type": "string"}})
    with pytest.raises(ValueError):
        A2ATool()


def test_create_a2a_tool_names_and_describes_the_tool_after_its_card():
    the_card = card("Weather Agent", description="Forecasts.")
    wrapper = create_a2a_tool(the_card)
    assert isinstance(wrapper, LangchainTool)
    inner = wrapper.tool
    assert isinstance(inner, A2ATool) and inner.agent_card is the_card
    assert inner.name == "Weather Agent"
    assert inner.description == GoogleADKAgent.format_agent_description(the_card)
    assert inner.description.startswith("Forecasts.\n\nSkills:")
    assert wrapper.description == inner.description
    declaration = wrapper._get_declaration()
    assert list(declaration.parameters.properties) == ["query"]


def test_the_tool_sends_the_query_and_returns_the_whole_result(remote):
    tool = create_a2a_tool(remote.card).tool
    result = tool._run("Will it rain?")
    direct = A2AConnector.send_to_agent(remote.card, "Will it rain?")
    assert result["status"] == "success"
    assert result["content"] == "remote says: Will it rain?"
    assert set(result) == set(direct)
    assert result["task_state"] == direct["task_state"] == "completed"
    texts = [p["text"] for body in remote.requests for p in body["params"]["message"]["parts"]]
    assert texts == ["Will it rain?", "Will it rain?"]
    # LangChain's own entry point reaches the same operation.
    assert tool.invoke({"query": "Sunny?"})["content"] == "remote says: Sunny?"


def test_a_failed_exchange_is_the_tools_result():
    card = closed_port_card()
    result = create_a2a_tool(card).tool._run("anyone?")
    assert result["status"] == "error"
    assert result["content"] == f"Cannot reach the remote agent 'Nobody' at {card.url}: All connection attempts failed"


async def test_the_model_calls_the_remote_agent_through_adk(remote):
    agent = make()
    agent.register_a2a_agents([remote.card])
    script = sam.use_script([sam.call("Weather_Agent", {"query": "Rain tomorrow?"}), "It stays dry."])
    events = await run_turn(agent)
    assert events[-1].content.parts[0].text == "It stays dry."
    assert "Weather_Agent" in script.tool_names(0)
    (response,) = script.function_responses()
    assert response.name == "Weather_Agent"
    assert response.response["content"] == "remote says: Rain tomorrow?"
    assert response.response["status"] == "success"


# ---------------------------------------------------------------- register_a2a_agents


@pytest.mark.parametrize("cards", [[], None])
def test_registering_no_cards_changes_nothing(cards, logs):
    agent = make(tools=[add])
    tools, native = agent.tools, agent.adk_native_agent
    agent.register_a2a_agents(cards)
    assert agent.tools is tools and agent.adk_native_agent is native
    assert logs.messages[-1] == "No A2A agents to register"


def test_registering_two_cards_appends_two_tools_and_rebuilds(logs):
    agent = make(tools=[add])
    before, native = list(agent.tools), agent.adk_native_agent
    agent.register_a2a_agents([card("Weather Agent"), card("math-helper!")])
    assert agent.tools[:1] == before
    new = agent.tools[1:]
    assert [t.name for t in new] == ["Weather_Agent", "math-helper"]
    assert all(isinstance(t, LangchainTool) and isinstance(t.tool, A2ATool) for t in new)
    assert [t.tool.name for t in new] == ["Weather Agent", "math-helper!"]
    assert agent.adk_native_agent is not native
    assert [t.name for t in agent.adk_native_agent.tools] == ["add", "Weather_Agent", "math-helper"]
    assert logs.messages[-1] == "Registered 2 A2A Agents: \n1. Weather_Agent\n2. math-helper"


def test_a_card_registered_twice_gives_two_tools_of_one_name():
    agent = make()
    the_card = card("Weather Agent")
    agent.register_a2a_agents([the_card])
    agent.register_a2a_agents([the_card])
    assert [t.name for t in agent.tools] == ["Weather_Agent", "Weather_Agent"]


def test_a_tool_that_cannot_be_built_leaves_the_tools(monkeypatch):
    agent = make(tools=[add])
    tools = agent.tools
    failure = RuntimeError("no tool")
    made = []

    def failing(agent_card):
        if made:
            raise failure
        made.append(agent_card)
        return create_a2a_tool(agent_card)

    monkeypatch.setattr(module, "create_a2a_tool", failing)
    with pytest.raises(RuntimeError) as error:
        agent.register_a2a_agents([card("One"), card("Two")])
    assert error.value is failure
    assert agent.tools is tools


def test_a_failed_rebuild_keeps_the_new_tools_and_the_old_native_agent():
    agent = make()
    native = agent.adk_native_agent
    agent.agents.append(object())
    with pytest.raises(ValueError, match="^Failed to initialize ADK agent: "):
        agent.register_a2a_agents([card("One")])
    assert [t.name for t in agent.tools] == ["One"]
    assert agent.adk_native_agent is native


# ---------------------------------------------------------------- add_mcp_server


@pytest.mark.parametrize("config", [{}, None])
def test_an_empty_mcp_configuration_is_refused(config):
    agent = make()
    with pytest.raises(ValueError, match="^MCP configuration must not be empty or None$"):
        agent.add_mcp_server(config)
    assert agent.mcp_config == {}


def test_a_configuration_that_is_no_mapping_is_refused():
    agent = make()
    with pytest.raises(TypeError, match="^MCP configuration must be a dictionary, got list$"):
        agent.add_mcp_server([("weather", {})])
    assert agent.mcp_config == {}


def test_servers_are_recorded_as_copies_without_rebuilding(logs):
    agent = make(tools=[add])
    tools, native = agent.tools, agent.adk_native_agent
    nested = ["server.py"]
    settings = {"command": "python", "args": nested, "transport": "stdio"}
    logs.clear()
    agent.add_mcp_server({"weather": settings, "empty": {}})
    assert agent.mcp_config == {"weather": settings, "empty": {}}
    assert agent.mcp_config["weather"] is not settings
    settings["command"] = "changed"
    assert agent.mcp_config["weather"]["command"] == "python"
    assert agent.mcp_config["weather"]["args"] is nested
    assert agent.tools is tools and agent.adk_native_agent is native
    assert logs.records == []


def test_a_server_name_added_again_is_refused():
    agent = make()
    agent.add_mcp_server({"weather": {"transport": "stdio", "command": "a"}})
    with pytest.raises(KeyError) as error:
        agent.add_mcp_server({"weather": {"transport": "stdio", "command": "b"}})
    assert error.value.args == ("Server 'weather' already exists in MCP configuration",)
    assert agent.mcp_config == {"weather": {"transport": "stdio", "command": "a"}}


def test_servers_before_a_bad_entry_stay_added():
    agent = make()
    with pytest.raises(ValueError, match="^Configuration for server 'second' must be a dictionary$"):
        agent.add_mcp_server({"first": {"transport": "stdio", "command": "a"}, "second": "stdio"})
    assert list(agent.mcp_config) == ["first"]


# ---------------------------------------------------------------- _register_mcp_tools


def weather_config():
    return {"weather": {"command": sys.executable, "args": [str(WEATHER_SERVER)], "transport": "stdio"}}


async def test_mcp_tools_join_the_agents_tools(logs):
    agent = make(tools=[add, subtract])
    own, native = list(agent.tools), agent.adk_native_agent
    agent.add_mcp_server(weather_config())
    await agent._register_mcp_tools()
    assert agent.tools[:2] == own
    mcp_tools = agent.tools[2:]
    assert len(mcp_tools) == 2 and all(isinstance(t, FunctionTool) for t in mcp_tools)
    assert [t.name for t in mcp_tools] == ["get_weather", "get_forecast"]
    assert agent.adk_native_agent is not native
    assert [t.name for t in agent.adk_native_agent.tools] == ["add", "subtract", "get_weather", "get_forecast"]
    assert logs.messages[-1] == "Re-initialized agent with 4 total tools (2 function tools + 2 MCP tools)"


async def test_a_new_load_replaces_the_tools_of_the_last_one(logs):
    agent = make(tools=[add])
    agent.add_mcp_server(weather_config())
    await agent._register_mcp_tools()
    first = agent.tools[1:]
    await agent._register_mcp_tools()
    assert [t.name for t in agent.tools] == ["add", "get_weather", "get_forecast"]
    assert all(new is not old for new, old in zip(agent.tools[1:], first))
    assert agent.tools[0].name == "add"
    assert logs.messages[-1] == "Re-initialized agent with 3 total tools (1 function tools + 2 MCP tools)"
    # Tools registered between two loads stay.
    agent.register_a2a_agents([card("Helper")])
    await agent._register_mcp_tools()
    assert [t.name for t in agent.tools] == ["add", "Helper", "get_weather", "get_forecast"]


async def test_loads_that_overlap_leave_one_copy_of_each_tool():
    agent = make(tools=[add])
    agent.add_mcp_server(weather_config())
    await asyncio.gather(agent._register_mcp_tools(), agent._register_mcp_tools())
    assert [t.name for t in agent.tools] == ["add", "get_weather", "get_forecast"]
    assert [t.name for t in agent.adk_native_agent.tools] == ["add", "get_weather", "get_forecast"]


async def test_the_model_calls_mcp_tools_through_adk():
    agent = make()
    agent.add_mcp_server(weather_config())
    await agent._register_mcp_tools()
    script = sam.use_script([
        [sam.call("get_weather", {"city": "Oslo"}), sam.call("get_forecast", {"city": "Oslo", "days": 2})],
        "Sunny now and for two days.",
    ])
    events = await run_turn(agent)
    assert events[-1].content.parts[0].text == "Sunny now and for two days."
    # The model is offered the tools under the names the agent holds them by,
    # so a call of the renamed "get weather" reaches its server.
    assert script.tool_names(0) == ["get_weather", "get_forecast"]
    responses = {r.name: str(r.response) for r in script.function_responses()}
    assert "Sunny in Oslo" in responses["get_weather"]
    assert "2 sunny days in Oslo" in responses["get_forecast"]


class FailingClient:
    """Stands in for the MCP client when its listing must fail."""

    error: BaseException = RuntimeError("servers unreachable")
    made: list = []

    def __init__(self, mcp_config):
        FailingClient.made.append(mcp_config)

    async def get_tools(self):
        raise FailingClient.error


async def test_a_failed_listing_raises_and_changes_nothing(monkeypatch, logs):
    monkeypatch.setattr(module, "GoogleADKMCPClient", FailingClient)
    FailingClient.error = RuntimeError("servers unreachable")
    agent = make(tools=[add])
    agent.add_mcp_server({"weather": {"transport": "stdio", "command": "x"}})
    tools, native = agent.tools, agent.adk_native_agent
    with pytest.raises(ValueError) as error:
        await agent._register_mcp_tools()
    assert str(error.value) == "Failed to load tools from MCP servers: servers unreachable"
    assert error.value.__cause__ is FailingClient.error
    assert FailingClient.made[-1] is agent.mcp_config
    assert agent.tools is tools and agent.adk_native_agent is native
    (record,) = [r for r in logs.records if r.levelno == logging.ERROR]
    assert record.getMessage() == str(error.value) and record.exc_info[1] is FailingClient.error


async def test_a_cancelled_listing_passes_unchanged(monkeypatch, logs):
    monkeypatch.setattr(module, "GoogleADKMCPClient", FailingClient)
    FailingClient.error = asyncio.CancelledError()
    agent = make()
    agent.add_mcp_server({"weather": {"transport": "stdio", "command": "x"}})
    with pytest.raises(asyncio.CancelledError):
        await agent._register_mcp_tools()
    assert [r for r in logs.records if r.levelno == logging.ERROR] == []


async def test_a_client_that_cannot_be_built_passes_its_error(logs):
    agent = make()
    agent.add_mcp_server({"weather": {"command": "x"}})  # no transport: the client refuses it
    native = agent.adk_native_agent
    with pytest.raises(ValueError) as error:
        await agent._register_mcp_tools()
    assert not str(error.value).startswith("Failed to load tools from MCP servers")
    assert agent.adk_native_agent is native
    assert [r for r in logs.records if r.levelno == logging.ERROR] == []


async def test_an_unstartable_server_is_a_failed_listing():
    agent = make()
    agent.add_mcp_server({"broken": {"command": "/nonexistent/mcp-server", "args": [], "transport": "stdio"}})
    with pytest.raises(ValueError, match="^Failed to load tools from MCP servers: "):
        await agent._register_mcp_tools()
    assert agent.tools == []
