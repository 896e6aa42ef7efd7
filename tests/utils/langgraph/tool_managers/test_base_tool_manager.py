"""The tool-manager base class and the tool_managers package."""

import inspect
import logging
import os
import subprocess
import sys
import typing

import pytest
from langchain_core.tools import BaseTool, StructuredTool

from vesk_agents.utils.langgraph import tool_managers
from vesk_agents.utils.langgraph.tool_managers import base_tool_manager as btm
from vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager
from vesk_agents.utils.langgraph.tool_managers.base_tool_manager import BaseLangGraphToolManager
from vesk_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager

from bounds import scaled


def make_tool(name):
    return StructuredTool.from_function(func=lambda query: query, name=name, description="d")


class NamedManager(BaseLangGraphToolManager):
    """A complete manager: one tool per resource name."""

    def register_resources(self, resources):
        self.created_tools = [make_tool(name) for name in resources]
        return self.created_tools

    def get_resource_names(self):
        return []


def test_package_exports_the_three_managers_in_order():
    assert tool_managers.__all__ == ["BaseLangGraphToolManager", "A2AToolManager", "DelegationToolManager"]
    assert tool_managers.A2AToolManager is A2AToolManager
    assert tool_managers.BaseLangGraphToolManager is BaseLangGraphToolManager
    assert tool_managers.DelegationToolManager is DelegationToolManager
    assert tool_managers.__doc__.startswith("Tool managers for organizing LangGraph agent capabilities.")


def test_base_module_and_class_texts():
    assert btm.__doc__.startswith("Base class for LangGraph tool managers.")
    assert BaseLangGraphToolManager.__doc__.startswith("Base class for managing specialized tools in LangGraph agents.")
    assert BaseLangGraphToolManager.__bases__ == (btm.ABC,)
    assert btm.logger.name == "vesk_agents.utils.langgraph.tool_managers.base_tool_manager"
    firsts = {
        name: getattr(BaseLangGraphToolManager, name).__doc__.splitlines()[0]
        for name in ("__init__", "register_resources", "get_tools", "clear_tools", "get_resource_names")
    }
    assert firsts == {
        "__init__": "Initialize the tool manager.",
        "register_resources": "Register resources and convert them to LangChain tools.",
        "get_tools": "Get all created tools.",
        "clear_tools": "Clear all created tools.",
        "get_resource_names": "Get names of all registered resources.",
    }


def test_operations_in_order_with_their_annotations():
    names = [n for n in vars(BaseLangGraphToolManager) if not n.startswith("__") or n == "__init__"]
    assert names[:5] == ["__init__", "register_resources", "get_tools", "clear_tools", "get_resource_names"]
    assert typing.get_type_hints(BaseLangGraphToolManager.register_resources) == {
        "resources": typing.List[typing.Any],
        "return": typing.List[BaseTool],
    }
    assert typing.get_type_hints(BaseLangGraphToolManager.get_tools) == {"return": typing.List[BaseTool]}
    assert typing.get_type_hints(BaseLangGraphToolManager.clear_tools) == {"return": type(None)}
    assert typing.get_type_hints(BaseLangGraphToolManager.get_resource_names) == {"return": typing.List[str]}


@pytest.mark.parametrize(
    "body",
    [
        {},
        {"register_resources": lambda self, resources: []},
        {"get_resource_names": lambda self: []},
    ],
    ids=["base", "without get_resource_names", "without register_resources"],
)
def test_incomplete_managers_cannot_be_constructed(body):
    cls = BaseLangGraphToolManager if not body else type("Partial", (BaseLangGraphToolManager,), body)
    with pytest.raises(TypeError, match="Can't instantiate abstract class"):
        cls()


def test_abstract_bodies_do_nothing():
    manager = NamedManager()
    assert BaseLangGraphToolManager.register_resources(manager, ["a"]) is None
    assert BaseLangGraphToolManager.get_resource_names(manager) is None


def test_new_manager_has_no_tools():
    manager = NamedManager()
    assert manager.created_tools == []
    assert manager.get_tools() == []


def test_get_tools_is_a_shallow_copy():
    manager = NamedManager()
    manager.register_resources(["a", "b"])
    first, second = manager.get_tools(), manager.get_tools()
    assert first == second and first is not second
    assert [t.name for t in first] == ["a", "b"]
    first.append(make_tool("c"))
    second.clear()
    assert [t.name for t in manager.created_tools] == ["a", "b"]
    # The tools themselves are shared: renaming one through the copy renames the manager's.
    manager.get_tools()[0].name = "renamed"
    assert manager.created_tools[0].name == "renamed"


def test_clear_tools_empties_the_list_in_place():
    manager = NamedManager()
    own = manager.register_resources(["a"])
    copy = manager.get_tools()
    assert manager.clear_tools() is None
    assert manager.get_tools() == []
    assert own == [] and own is manager.created_tools
    assert [t.name for t in copy] == ["a"]


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        (A2AToolManager, "A2AToolManager: Cleared all tools"),
        (DelegationToolManager, "DelegationToolManager: Cleared all tools"),
        (NamedManager, "NamedManager: Cleared all tools"),
    ],
)
def test_clear_tools_logs_the_class_name(make, expected, manager_logs):
    make().clear_tools()
    assert manager_logs() == [("base_tool_manager", logging.DEBUG, expected)]


@pytest.mark.parametrize(
    "first",
    [
        "vesk_agents.utils.langgraph.tool_managers",
        "vesk_agents.utils.langgraph.tool_managers.base_tool_manager",
        "vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager",
        "vesk_agents.utils.langgraph.tool_managers.delegation_tool_manager",
        "vesk_agents.agent.base_langgraph_agent",
        "vesk_agents.agent",
    ],
)
def test_any_import_order_loads_the_managers_and_the_graph_agents(first):
    # The graph agent module and the delegation module import each other.
    code = (
        f"import {first}\n"
        "from vesk_agents.utils.langgraph.tool_managers import delegation_tool_manager as d\n"
        "from vesk_agents.agent import base_langgraph_agent as bla\n"
        "assert d.bla is bla and bla.DelegationToolManager is d.DelegationToolManager\n"
        "print('ok')\n"
    )
    done = subprocess.run(
        [sys.executable, "-W", "ignore", "-c", code], capture_output=True, text=True, env=dict(os.environ),
        timeout=scaled(120),
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_managers_signatures():
    assert str(inspect.signature(A2AToolManager.register_resources)) == (
        "(self, agent_cards: list[a2a.types.AgentCard]) -> list[langchain_core.tools.base.BaseTool]"
    )
    assert str(inspect.signature(DelegationToolManager.__init__)) == (
        "(self, parent_agent: Optional[vesk_agents.agent.base_agent.BaseAgent] = None) -> None"
    )
