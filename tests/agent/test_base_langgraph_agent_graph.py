"""BaseLangGraphAgent: tool lists, name sanitising, graph building and the registrations."""

import pathlib
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from a2a.types import AgentCapabilities, AgentCard  # noqa: E402
from langgraph_agents import ChatGraphAgent, RecordingToolManager, make_tool  # noqa: E402
from scripted_models import ScriptedChatModel, ScriptedOpenAIChatModel, final_answer, tool_call_message  # noqa: E402
from typing_extensions import TypedDict  # noqa: E402

from vesk_agents.agent import base_langgraph_agent as bla  # noqa: E402
from vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager  # noqa: E402
from vesk_agents.utils.langgraph.tool_managers.base_tool_manager import BaseLangGraphToolManager  # noqa: E402

LOGGER = bla.logger.name


@pytest.fixture
def records(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)

    def read(level=None):
        return [
            r.getMessage()
            for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)
        ]

    read.clear = caplog.clear
    return read


def make(tools=None, model=None, cls=ChatGraphAgent, **kwargs):
    kwargs.setdefault("name", "helper")
    kwargs.setdefault("instruction", "Help.")
    return cls(tools=tools, model=model if model is not None else ScriptedChatModel(), **kwargs)


def card(name):
    return AgentCard(
        name=name,
        description=f"The {name} agent.",
        url=f"http://127.0.0.1:1/{name}",
        version="1.0.0",
        capabilities=AgentCapabilities(),
        defaultInputModes=["text"],
        defaultOutputModes=["text"],
        skills=[],
    )


def with_managers(agent):
    """Gives the agent tool managers that make one tool per resource."""
    agent.a2a_tool_manager = RecordingToolManager(name_of=lambda c: c.name)
    agent.delegation_tool_manager = RecordingToolManager(name_of=lambda a: f"delegate_to_{a.name}")
    return agent


def names(tools):
    return [tool.name for tool in tools]


# ---------------------------------------------------------------- tool lists


def test_agent_without_tools_compiles_with_zero_tools(records):
    make()
    assert "Agent 'helper': Successfully compiled LangGraph with 0 total tools" in records("INFO")


def test_mixed_tools_keep_base_tools_in_order_and_warn_for_each_other_entry(records):
    first, second = make_tool("first"), make_tool("second")
    agent = make(tools=[42, first, "text", second])
    assert agent.regular_tools == [first, second]
    assert agent.tools == [42, first, "text", second]
    assert records("WARNING") == [
        "Agent 'helper': Tool 42 is not a LangChain BaseTool, skipping",
        "Agent 'helper': Tool text is not a LangChain BaseTool, skipping",
    ]
    assert "Agent 'helper': Resolved 2 regular tools for LangGraph" in records("INFO")


@pytest.mark.parametrize(
    ("model", "given", "sanitized"),
    [
        (ScriptedOpenAIChatModel(), "get weather!", "get_weather"),
        (ScriptedChatModel(), "1st tool", "Tool_1st_tool"),
    ],
    ids=["openai-rules", "google-rules"],
)
def test_sanitised_name_is_seen_through_every_reference(model, given, sanitized):
    tool = make_tool(given)
    agent = make(tools=[tool], model=model)
    assert tool.name == sanitized
    assert names(agent.regular_tools) == names(agent.resolved_tools) == [sanitized]


def test_tools_with_one_sanitised_name_both_stay_with_a_warning_naming_both(records):
    spaced, underscored = make_tool("get weather"), make_tool("get_weather")
    agent = make(tools=[spaced, underscored], model=ScriptedOpenAIChatModel())
    assert agent.resolved_tools == [spaced, underscored]
    assert names(agent.resolved_tools) == ["get_weather", "get_weather"]
    assert records("WARNING") == [
        "Agent 'helper': Tools 'get weather' and 'get_weather' both have the name 'get_weather' for the model; "
        "only one of them can be called"
    ]


def test_failing_name_rule_reaches_the_caller_unchanged_and_keeps_earlier_renames():
    agent = make(tools=[make_tool("a b"), make_tool("c d")], model=ScriptedOpenAIChatModel())
    agent.resolved_tools[0].name = "x y"

    class Failing:
        def sanitize_tool_name(self, name):
            if name == "c_d":
                raise LookupError("no rule")
            return name.replace(" ", "_")

    agent.name_preprocessor = Failing()
    previous = agent._compiled_graph
    with pytest.raises(LookupError, match="no rule"):
        agent._build_and_compile_graph()
    assert names(agent.resolved_tools) == ["x_y", "c_d"]
    assert agent._compiled_graph is previous


# ---------------------------------------------------------------- graph building


def test_fallback_state_is_used_only_without_a_state_schema():
    seen = []

    class Recording(ChatGraphAgent):
        def define_graph(self, graph_builder):
            seen.append(graph_builder.state_schema)
            return super().define_graph(graph_builder)

    class OwnState(TypedDict):
        messages: list

    make(cls=Recording)
    make(cls=Recording, state_schema=OwnState)
    assert seen == [bla.DefaultAgentState, OwnState]


def test_define_graph_failure_fails_construction(records):
    class Broken(ChatGraphAgent):
        def define_graph(self, graph_builder):
            raise ValueError("no nodes")

    with pytest.raises(RuntimeError) as caught:
        make(cls=Broken)
    assert str(caught.value) == "Failed to build LangGraph for agent 'helper': no nodes"
    assert isinstance(caught.value.__cause__, ValueError)
    assert records("ERROR") == ["Agent 'helper': Failed to build LangGraph: no nodes"]


class BreaksLater(ChatGraphAgent):
    """Builds once, then fails every build while `broken` is set."""

    broken = False

    def define_graph(self, graph_builder):
        if self.broken:
            raise ValueError("bad edge")
        return super().define_graph(graph_builder)


def test_rebuild_failure_is_wrapped_twice_and_keeps_the_graph(records):
    agent = make(cls=BreaksLater)
    previous = agent._compiled_graph
    agent.broken = True
    with pytest.raises(RuntimeError) as caught:
        agent._rebuild_graph()
    assert str(caught.value) == (
        "Failed to rebuild graph for agent 'helper': Failed to build LangGraph for agent 'helper': bad edge"
    )
    assert isinstance(caught.value.__cause__, RuntimeError)
    assert agent._compiled_graph is previous
    assert records("ERROR")[-1] == (
        "Agent 'helper': Failed to rebuild graph: Failed to build LangGraph for agent 'helper': bad edge"
    )


def test_every_rebuild_logs_manager_counts_but_no_mcp_line_without_mcp_tools(records):
    agent = make(tools=[make_tool("one")])
    records.clear()
    agent._rebuild_graph()
    assert records("INFO") == [
        "Agent 'helper': Added 0 A2A tools",
        "Agent 'helper': Added 0 delegation tools",
        "Agent 'helper': Rebuilt resolved tools: 1 total tools",
        "Agent 'helper': Successfully compiled LangGraph with 1 total tools",
        "Agent 'helper': Successfully rebuilt graph",
    ]


def test_rebuild_puts_mcp_tools_last_and_logs_them(records):
    agent = with_managers(make(tools=[make_tool("regular")]))
    agent.register_a2a_agents([card("remote")])
    agent.mcp_tools.append(make_tool("mcp_tool"))
    agent.register_delegation_agents([make(name="sub")])
    assert names(agent.resolved_tools) == ["regular", "remote", "delegate_to_sub", "mcp_tool"]
    assert "Agent 'helper': Added 1 MCP tools" in records("INFO")


def test_rebuilt_list_is_independent_of_its_sources():
    agent = with_managers(make(tools=[make_tool("regular")]))
    agent.register_a2a_agents([card("remote")])
    agent.resolved_tools.append(make_tool("extra"))
    assert names(agent.regular_tools) == ["regular"]
    assert names(agent.a2a_tool_manager.get_tools()) == ["remote"]


# ---------------------------------------------------------------- registrations


@pytest.mark.parametrize("cards", [[], None])
def test_registering_no_cards_changes_nothing(cards, records):
    agent = with_managers(make())
    graph = agent._compiled_graph
    agent.register_a2a_agents(cards)
    assert agent.a2a_tool_manager.registrations == 0
    assert agent._compiled_graph is graph
    assert records("INFO")[-1] == "Agent 'helper': No A2A agents to register"


@pytest.mark.parametrize("agents", [[], None])
def test_registering_no_sub_agents_changes_nothing(agents, records):
    agent = with_managers(make())
    graph = agent._compiled_graph
    agent.register_delegation_agents(agents)
    assert agent.delegation_tool_manager.registrations == 0
    assert agent._compiled_graph is graph
    assert records("INFO")[-1] == "Agent 'helper': No delegation agents to register"


def test_a_registration_replaces_the_previous_one(records):
    agent = with_managers(make(tools=[make_tool("regular")]))
    agent.register_delegation_agents([make(name="sub")])
    agent.register_a2a_agents([card("alpha"), card("beta")])
    graph = agent._compiled_graph
    agent.register_a2a_agents([card("gamma")])
    assert names(agent.resolved_tools) == ["regular", "gamma", "delegate_to_sub"]
    assert agent._compiled_graph is not graph
    assert "Agent 'helper': Registered 2 A2A agents as tools" in records("INFO")
    assert "Agent 'helper': Registered 1 A2A agents as tools" in records("INFO")
    assert "Agent 'helper': Registered 1 delegation agents as streaming tools" in records("INFO")


def test_registered_tools_reach_the_model(records):
    model = ScriptedChatModel(responses=[tool_call_message(("remote", {"text": "hi"})), final_answer("ok")])
    agent = with_managers(make(model=model))
    agent.register_a2a_agents([card("remote")])
    result = agent.run("ask the remote agent")
    assert result["output"] == "ok"
    assert names(model.bound_tools) == ["remote"]
    assert result["full_final_state"]["messages"][2].content == "done"


def test_failed_rebuild_after_registration_keeps_the_managers_tools():
    agent = with_managers(make(cls=BreaksLater))
    agent.broken = True
    with pytest.raises(RuntimeError, match="^Failed to rebuild graph for agent 'helper': "):
        agent.register_a2a_agents([card("remote")])
    assert names(agent.a2a_tool_manager.get_tools()) == ["remote"]
    agent.broken = False
    agent._rebuild_graph()
    assert names(agent.resolved_tools) == ["remote"]


def test_managers_made_at_construction_start_empty():
    agent = make()
    assert isinstance(agent.a2a_tool_manager, A2AToolManager)
    assert isinstance(agent.a2a_tool_manager, BaseLangGraphToolManager)
    assert agent.a2a_tool_manager.registered_agents == [] and agent.a2a_tool_manager.created_tools == []
    assert agent.delegation_tool_manager.registered_agents == []
    tools = agent.a2a_tool_manager.get_tools()
    assert tools == [] and tools is not agent.a2a_tool_manager.created_tools


# ---------------------------------------------------------------- update_regular_tools


def test_update_without_rebuild_keeps_the_compiled_graph_and_the_names(records):
    agent = make(tools=[make_tool("old")], model=ScriptedOpenAIChatModel())
    graph = agent._compiled_graph
    records.clear()
    new = [make_tool("new tool"), "not a tool"]
    agent.update_regular_tools(new, rebuild_graph=False)
    assert agent.tools == new and agent.tools is not new
    assert names(agent.regular_tools) == names(agent.resolved_tools) == ["new tool"]
    assert agent._compiled_graph is graph
    assert records() == [
        "Agent 'helper': Updating regular tools from 1 to 2",
        "Agent 'helper': Tool not a tool is not a LangChain BaseTool, skipping",
        "Agent 'helper': Resolved 1 regular tools for LangGraph",
        "Agent 'helper': Regular tools changed from 1 to 1",
        "Agent 'helper': Added 0 A2A tools",
        "Agent 'helper': Added 0 delegation tools",
        "Agent 'helper': Rebuilt resolved tools: 1 total tools",
    ]


@pytest.mark.parametrize("rebuild", [{}, {"rebuild_graph": True}, {"rebuild_graph": None}])
def test_update_recompiles_unless_told_not_to(rebuild, records):
    agent = make(model=ScriptedOpenAIChatModel())
    graph = agent._compiled_graph
    agent.update_regular_tools([make_tool("new tool")], **rebuild)
    assert agent._compiled_graph is not graph
    assert names(agent.resolved_tools) == ["new_tool"]
    assert "Agent 'helper': Rebuilding graph with updated tools" in records("INFO")


def test_failed_build_in_update_is_raised_once_and_tools_stay_replaced(records):
    agent = make(cls=BreaksLater)
    graph = agent._compiled_graph
    agent.broken = True
    new = make_tool("new")
    with pytest.raises(RuntimeError) as caught:
        agent.update_regular_tools([new])
    assert str(caught.value) == "Failed to build LangGraph for agent 'helper': bad edge"
    assert agent.regular_tools == [new] and agent.resolved_tools == [new]
    assert agent._compiled_graph is graph
    assert records("ERROR")[-1] == (
        "Agent 'helper': Failed to rebuild graph after tool update: "
        "Failed to build LangGraph for agent 'helper': bad edge"
    )
