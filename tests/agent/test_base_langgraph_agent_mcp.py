"""BaseLangGraphAgent: MCP servers, their recording and the registration of their tools."""

import pathlib
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE), str(_HERE.parent / "mcp")):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from langgraph_agents import ChatGraphAgent, ScriptedMCPClient, make_tool  # noqa: E402
from scripted_models import ScriptedChatModel, ScriptedOpenAIChatModel, final_answer, tool_call_message  # noqa: E402

import mcp_servers  # noqa: E402
from fixed_ports import free_port  # noqa: E402

from vesk_agents.agent import base_langgraph_agent as bla  # noqa: E402
from vesk_agents.agent import LangGraphReactAgent  # noqa: E402
from vesk_agents.mcp.client.langchain import LangchainMCPClient  # noqa: E402

LOGGER = bla.logger.name
SERVER = {"weather": {"url": "http://127.0.0.1:1/mcp", "transport": "streamable-http"}}


@pytest.fixture
def records(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)

    def read(level=None):
        return [r for r in caplog.records if r.name == LOGGER and (level is None or r.levelname == level)]

    read.messages = lambda level=None: [r.getMessage() for r in read(level)]
    read.clear = caplog.clear
    return read


@pytest.fixture
def client(monkeypatch):
    """The MCP client every registration makes: one shared ScriptedMCPClient."""
    shared = ScriptedMCPClient()
    made = []

    def factory(mcp_config):
        made.append(mcp_config)
        return shared

    monkeypatch.setattr(bla, "LangchainMCPClient", factory)
    shared.made = made
    return shared


def make(tools=(), servers=SERVER, responses=(), model_cls=ScriptedOpenAIChatModel):
    agent = ChatGraphAgent(
        name="mcp", instruction="Use tools.", model=model_cls(responses=list(responses)), tools=list(tools)
    )
    if servers:
        agent.mcp_config.update(servers)
    return agent


def rebuilds(records):
    return records.messages("INFO").count("Agent 'mcp': Successfully rebuilt graph")


# ---------------------------------------------------------------- registration


async def test_without_servers_nothing_is_made_or_logged(client, records):
    agent = make(servers=None, responses=["ok"])
    records.clear()
    assert await agent._register_mcp_tools() is None
    await agent.arun("q")
    assert client.made == [] and client.fetches == 0
    assert not any("MCP" in m for m in records.messages())


async def test_client_is_made_with_the_whole_configuration(client):
    agent = make()
    agent.mcp_config["second"] = {"command": "srv", "args": [], "transport": "stdio"}
    await agent._register_mcp_tools()
    assert client.made == [agent.mcp_config] and client.made[0] is agent.mcp_config


async def test_a_given_client_is_used_as_it_is(client):
    own = ScriptedMCPClient([make_tool("own_tool")])
    agent = make()
    await agent._register_mcp_tools(own)
    assert client.made == [] and own.fetches == 1
    assert [t.name for t in agent.mcp_tools] == ["own_tool"]


async def test_server_without_tools_changes_nothing(client, records):
    agent = make()
    graph = agent._compiled_graph
    records.clear()
    await agent._register_mcp_tools()
    assert agent.mcp_tools == [] and agent._compiled_graph is graph
    assert records.messages() == [
        "Agent 'mcp': Registering MCP tools.",
        "No tools retrieved from MCP server. No changes made to agent tools.",
    ]


async def test_tool_whose_sanitised_name_is_taken_is_skipped(client, records):
    agent = make(tools=[make_tool("get_weather")])
    client.tools = [make_tool("get weather")]
    await agent._register_mcp_tools()
    assert agent.mcp_tools == []
    assert records.messages("WARNING") == [
        "Agent 'mcp': MCP tool 'get weather' conflicts with an existing tool. Skipping."
    ]
    assert records.messages("INFO")[-1] == (
        "Agent 'mcp': No new MCP tools were added (due to conflicts or empty initial list). "
        "Graph not rebuilt via MCP registration."
    )


async def test_of_two_fetched_tools_with_one_name_the_first_wins(client, records):
    first, second = make_tool("look up"), make_tool("look_up")
    client.tools = [first, second]
    agent = make()
    await agent._register_mcp_tools()
    assert agent.mcp_tools == [first]
    assert records.messages("WARNING") == ["Agent 'mcp': MCP tool 'look_up' conflicts with an existing tool. Skipping."]


async def test_new_tools_join_last_and_the_graph_is_rebuilt_once(client, records):
    regular = make_tool("regular")
    agent = make(tools=[regular])
    fetched = [make_tool("alpha"), make_tool("regular"), make_tool("beta tool")]
    client.tools = fetched
    records.clear()
    await agent._register_mcp_tools()
    assert agent.mcp_tools == [fetched[0], fetched[2]]
    assert [t.name for t in agent.resolved_tools] == ["regular", "alpha", "beta_tool"]
    assert fetched[2].name == "beta_tool"
    assert "Agent 'mcp': Retrieved 3 tools from MCP server." in records.messages("INFO")
    assert "Agent 'mcp': Added 2 new MCP tools to MCP collection." in records.messages("INFO")
    assert rebuilds(records) == 1


async def test_a_second_registration_against_unchanged_servers_adds_nothing(client, records):
    client.tools = [make_tool("alpha"), make_tool("beta")]
    agent = make()
    await agent._register_mcp_tools()
    graph = agent._compiled_graph
    records.clear()
    await agent._register_mcp_tools()
    assert len(agent.mcp_tools) == 2 and agent._compiled_graph is graph
    assert len(records.messages("WARNING")) == 2
    assert rebuilds(records) == 0


async def test_value_error_is_logged_and_raised_unchanged(client, records):
    client.error = ValueError("bad server config")
    with pytest.raises(ValueError, match="^bad server config$"):
        await make()._register_mcp_tools()
    assert records.messages("ERROR") == ["Agent 'mcp': Value error during MCP tool registration: bad server config"]


async def test_other_errors_become_a_runtime_error_with_the_trace_logged(client, records):
    client.error = ConnectionError("unreachable")
    with pytest.raises(RuntimeError) as caught:
        await make()._register_mcp_tools()
    assert str(caught.value) == "Failed to register MCP tools: unreachable"
    assert isinstance(caught.value.__cause__, ConnectionError)
    (record,) = records("ERROR")
    assert record.getMessage() == "Agent 'mcp': Failed to register MCP tools: unreachable"
    assert record.exc_info is not None and record.exc_info[0] is ConnectionError


async def test_failing_rebuild_leaves_the_tools_registered(client):
    class Breaks(ChatGraphAgent):
        broken = False

        def define_graph(self, graph_builder):
            if self.broken:
                raise ValueError("bad edge")
            return super().define_graph(graph_builder)

    agent = Breaks(name="mcp", instruction="i", model=ScriptedChatModel())
    agent.mcp_config.update(SERVER)
    agent.broken = True
    client.tools = [make_tool("alpha")]
    with pytest.raises(RuntimeError, match="^Failed to register MCP tools: Failed to rebuild graph for agent 'mcp'"):
        await agent._register_mcp_tools()
    assert [t.name for t in agent.mcp_tools] == ["alpha"]


async def test_failing_client_construction_reaches_the_caller_unlogged(monkeypatch, records):
    def factory(mcp_config):
        raise KeyError("transport")

    monkeypatch.setattr(bla, "LangchainMCPClient", factory)
    with pytest.raises(KeyError):
        await make()._register_mcp_tools()
    assert records.messages("ERROR") == []


# ---------------------------------------------------------------- add_mcp_server


def test_adding_servers_records_them_and_rebuilds_the_graph_at_once(records):
    agent = make(servers=None)
    graph = agent._compiled_graph
    agent.add_mcp_server(SERVER)
    assert agent.mcp_config == SERVER
    assert agent._compiled_graph is not graph and agent.mcp_tools == []
    assert rebuilds(records) == 1


@pytest.mark.parametrize(
    ("config", "error"),
    [(SERVER, KeyError), ({}, ValueError), ({"bad": {}}, ValueError)],
    ids=["existing-name", "empty", "empty-server"],
)
def test_refused_servers_change_nothing(config, error, records):
    agent = make()
    graph = agent._compiled_graph
    with pytest.raises(error):
        agent.add_mcp_server(config)
    assert agent._compiled_graph is graph
    assert rebuilds(records) == 0


# ---------------------------------------------------------------- real MCP servers


@pytest.fixture(params=["stdio", "sse", "streamable-http"])
def weather_server(request):
    """The test MCP server over each transport, as one server of an MCP configuration."""
    with mcp_servers.serve(request.param) as settings:
        yield settings


def react_agent(model, tools=()):
    return LangGraphReactAgent(name="mcp", instruction="Use tools.", model=model, tools=list(tools))


async def test_tools_of_a_real_mcp_server_are_registered_and_their_results_reach_the_model(weather_server):
    model = ScriptedOpenAIChatModel(responses=[tool_call_message(("echo", {"text": "Sunny in Oslo"}, "call_echo")),
                                               final_answer("It is sunny in Oslo.")])
    agent = react_agent(model, tools=[make_tool("local")])
    agent.add_mcp_server({"weather": weather_server})

    result = await agent.arun("Weather in Oslo?")

    assert result["output"] == "It is sunny in Oslo."
    assert [t.name for t in agent.resolved_tools][:3] == ["local", "echo", "ping"]
    assert bla.LangchainMCPClient is LangchainMCPClient
    (tool_message,) = [m for m in model.calls[1] if getattr(m, "tool_call_id", None) == "call_echo"]
    assert tool_message.content == "Sunny in Oslo"


async def test_a_server_that_is_down_fails_the_run_and_registers_nothing():
    model = ScriptedOpenAIChatModel(responses=["never reached"])
    agent = react_agent(model, tools=[make_tool("local")])
    agent.add_mcp_server({"up": mcp_servers.stdio_config(),
                          "down": {"transport": "streamable-http", "url": "http://127.0.0.1:1/mcp"}})

    with pytest.raises(RuntimeError) as raised:
        await agent.arun("hi")

    assert "Failed to register MCP tools: MCP server 'down' (streamable-http http://127.0.0.1:1/mcp) could not be " \
        "listed: ConnectError" in str(raised.value)
    assert agent.mcp_tools == [] and [t.name for t in agent.resolved_tools] == ["local"]
    assert model.calls == []


async def test_a_server_restarted_between_two_runs_is_reached_again():
    port = free_port()
    model = ScriptedOpenAIChatModel(responses=[
        tool_call_message(("echo", {"text": "first"}, "call_1")), final_answer("one"),
        tool_call_message(("echo", {"text": "second"}, "call_2")), final_answer("two"),
    ])
    agent = react_agent(model)
    with mcp_servers.serve_http("streamable-http", port) as settings:
        agent.add_mcp_server({"echo": settings})
        assert (await agent.arun("first"))["output"] == "one"
    with mcp_servers.serve_http("streamable-http", port):
        assert (await agent.arun("second"))["output"] == "two"

    outputs = [m.content for call in model.calls for m in call if getattr(m, "tool_call_id", None)]
    assert outputs[-1] == "second" and "first" in outputs
