"""The agent interface and the exports of the agent package."""

import asyncio
import inspect
import subprocess
import sys

import pytest

import vesk_agents.agent as agent_package
from vesk_agents.agent.interface import AgentInterface

from bounds import scaled

OPERATIONS = ["run", "arun", "arun_stream", "add_mcp_server", "register_a2a_agents"]
EXPORTS = [
    "AgentInterface",
    "BaseAgent",
    "BaseLangGraphAgent",
    "LangGraphReactAgent",
    "GoogleADKAgent",
    "LangGraphAgent",
    "LangChainAgent",
]
# Module that defines each export.
EXPORT_MODULES = {
    "AgentInterface": "vesk_agents.agent.interface",
    "BaseAgent": "vesk_agents.agent.base_agent",
    "BaseLangGraphAgent": "vesk_agents.agent.base_langgraph_agent",
    "LangGraphReactAgent": "vesk_agents.agent.langgraph_react_agent",
    "GoogleADKAgent": "vesk_agents.agent.google_adk_agent",
    "LangGraphAgent": "vesk_agents.agent.langgraph_react_agent",
    "LangChainAgent": "vesk_agents.agent.langgraph_react_agent",
}


class Complete(AgentInterface):
    """Implements every operation by calling up into the interface's defaults."""

    def run(self, query, **kwargs):
        return super().run(query, **kwargs)

    async def arun(self, query, **kwargs):
        return await super().arun(query, **kwargs)

    async def arun_stream(self, query, **kwargs):
        await super().arun_stream(query, **kwargs)
        yield query

    def add_mcp_server(self, mcp_config):
        return super().add_mcp_server(mcp_config)

    def register_a2a_agents(self, agents):
        return super().register_a2a_agents(agents)


class Derived(Complete):
    """Inherits the operations: the defaults must still name this class."""


def test_interface_is_an_abstract_class_with_five_abstract_operations():
    assert AgentInterface.__bases__ == (__import__("abc").ABC,)
    assert inspect.isabstract(AgentInterface)
    assert AgentInterface.__abstractmethods__ == frozenset(OPERATIONS)
    defined = [name for name in vars(AgentInterface) if name == "__init__" or name in OPERATIONS]
    assert defined == ["__init__", *OPERATIONS]


@pytest.mark.parametrize("missing", OPERATIONS)
def test_a_subclass_leaving_out_one_operation_cannot_be_instantiated(missing):
    namespace = {name: getattr(Complete, name) for name in OPERATIONS if name != missing}
    partial = type("Partial", (AgentInterface,), namespace)
    with pytest.raises(TypeError, match="Can't instantiate abstract class Partial"):
        partial(name="a", instruction="i")


def test_declared_attributes_and_their_defaults():
    assert list(AgentInterface.__annotations__) == [
        "name",
        "instruction",
        "description",
        "mcp_config",
        "lm_invoker",
        "config",
    ]
    assert AgentInterface.mcp_config == {}
    assert AgentInterface.lm_invoker is None
    assert AgentInterface.config is None
    assert not hasattr(AgentInterface, "name")


def test_constructor_signature():
    params = inspect.signature(AgentInterface.__init__).parameters
    assert list(params) == ["self", "name", "instruction", "description", "lm_invoker", "config", "kwargs"]
    assert params["description"].default is None
    assert params["kwargs"].kind is inspect.Parameter.VAR_KEYWORD


@pytest.mark.parametrize(
    ("description", "instruction", "expected"),
    [
        (None, "Answer briefly.", "Answer briefly."),
        ("", "Answer briefly.", "Answer briefly."),
        (None, "", ""),
        ("A weather agent", "", "A weather agent"),
        ("A weather agent", "Answer briefly.", "A weather agent"),
    ],
)
def test_description_falls_back_to_the_instruction(description, instruction, expected):
    agent = Complete(name="a", instruction=instruction, description=description)
    assert agent.description == expected


def test_constructor_stores_its_arguments_and_ignores_unknown_keywords():
    invoker, config = object(), object()
    agent = Complete("a", "i", "d", invoker, config, memory_backend="mem0", anything=1)
    assert vars(agent) == {
        "name": "a",
        "instruction": "i",
        "description": "d",
        "lm_invoker": invoker,
        "config": config,
    }


@pytest.mark.parametrize(
    ("operation", "args"),
    [("run", ("q",)), ("add_mcp_server", ({"s": {"url": "x"}},)), ("register_a2a_agents", ([],))],
)
def test_sync_defaults_name_the_most_derived_class(operation, args):
    agent = Derived(name="a", instruction="i")
    with pytest.raises(NotImplementedError) as error:
        getattr(agent, operation)(*args)
    assert str(error.value) == f"'Derived' has not implemented the '{operation}' method."


async def test_arun_default_raises_only_when_awaited():
    agent = Derived(name="a", instruction="i")
    pending = AgentInterface.arun(agent, "q")
    assert inspect.isawaitable(pending)
    with pytest.raises(NotImplementedError, match=r"^'Derived' has not implemented the 'arun' method\.$"):
        await pending


async def test_arun_stream_default_is_a_coroutine_not_a_stream():
    assert asyncio.iscoroutinefunction(AgentInterface.arun_stream)
    assert not inspect.isasyncgenfunction(AgentInterface.arun_stream)
    agent = Derived(name="a", instruction="i")
    pending = AgentInterface.arun_stream(agent, "q")
    with pytest.raises(NotImplementedError, match=r"^'Derived' has not implemented the 'arun_stream' method\.$"):
        await pending
    stream = agent.arun_stream("q")
    with pytest.raises(NotImplementedError, match="'Derived'"):
        await stream.__anext__()


def test_package_exports_follow_the_fixed_order_and_are_bound():
    names = agent_package.__all__
    assert {"AgentInterface", "BaseAgent"} <= set(names)
    assert names == [name for name in EXPORTS if name in names]
    for name in names:
        assert getattr(agent_package, name).__module__ == EXPORT_MODULES[name]
    assert agent_package.AgentInterface is AgentInterface


def test_package_exports_exactly_the_seven_agent_classes():
    assert agent_package.__all__ == EXPORTS
    react = agent_package.LangGraphReactAgent
    for alias in ("LangGraphAgent", "LangChainAgent"):
        cls = getattr(agent_package, alias)
        assert cls.__bases__ == (react,)
        assert cls.__name__ == alias
        assert cls.__doc__ == "Alias for LangGraphReactAgent."


def _run_python(code: str) -> str:
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=scaled(120))
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_loading_the_package_loads_both_a2a_executors():
    code = (
        "import sys, vesk_agents.agent; "
        "print(all(m in sys.modules for m in ("
        "'vesk_agents.agent.base_agent', 'vesk_agents.agent.interface', "
        "'vesk_agents.a2a.server.langgraph_executor', 'vesk_agents.a2a.server.google_adk_executor')))"
    )
    assert _run_python(code).strip() == "True"


def test_graph_agent_users_load_no_adk_openai_or_minio_until_they_need_them():
    code = (
        "import sys, vesk_agents.agent as package\n"
        "heavy = ('google.adk', 'openai', 'minio')\n"
        "print([m for m in heavy if m in sys.modules], 'GoogleADKAgent' in dir(package))\n"
        "from vesk_agents.agent import GoogleADKAgent\n"
        "from vesk_agents.agent.google_adk_agent import GoogleADKAgent as defined\n"
        "print(GoogleADKAgent is defined is package.GoogleADKAgent, 'google.adk' in sys.modules)\n"
    )
    assert _run_python(code).split("\n")[:2] == ["[] True", "True True"]


def test_graph_agent_users_load_the_mcp_sdk_only_when_they_use_an_mcp_client():
    code = (
        "import sys, vesk_agents.agent\n"
        "from vesk_agents.agent import base_langgraph_agent as bla\n"
        "print([m for m in ('mcp', 'mcp.types', 'mcp.client', 'vesk_tools.mcp') if m in sys.modules])\n"
        "from vesk_agents.mcp.client.langchain import LangchainMCPClient\n"
        "print(bla.LangchainMCPClient is LangchainMCPClient, 'LangchainMCPClient' in dir(bla))\n"
    )
    assert _run_python(code).split("\n")[:2] == ["[]", "True True"]
