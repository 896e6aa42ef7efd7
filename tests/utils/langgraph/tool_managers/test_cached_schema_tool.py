"""The tools the managers make compute their call schema once, and bind and validate as
the tools LangChain's @tool decorator makes of the same functions."""

import a2a_servers
import pytest
from langchain_core.tools import StructuredTool, tool
from langchain_core.utils.function_calling import convert_to_openai_tool
from pydantic import BaseModel

from vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager
from vesk_agents.utils.langgraph.tool_managers.cached_schema_tool import CachedSchemaTool
from vesk_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager


@pytest.fixture(params=["delegation streaming", "delegation single run", "a2a"])
def made(request, SubAgent, RunAgent):
    if request.param == "a2a":
        card = a2a_servers.agent_card("http://127.0.0.1:9/", name="Remote Agent", description="answers")
        return A2AToolManager()._create_a2a_tool(card)
    if request.param == "delegation streaming":
        return DelegationToolManager()._create_delegation_tool_streaming(SubAgent("TableAgent"))
    return DelegationToolManager()._create_delegation_tool(RunAgent("PlainAgent"))


def decorated_twin(made):
    """The tool @tool makes of the same function, with the same name and description."""
    twin = tool(made.coroutine or made.func)
    twin.name, twin.description = made.name, made.description
    return twin


def test_made_tools_declare_and_validate_as_decorated_tools(made):
    twin = decorated_twin(made)
    assert isinstance(made, CachedSchemaTool) and isinstance(made, StructuredTool)
    assert convert_to_openai_tool(made) == convert_to_openai_tool(twin)
    assert made.args == twin.args
    for bad in ({"qury": "x"}, {"query": 3}, {}):
        errors = []
        for t in (made, twin):
            with pytest.raises(Exception) as caught:
                t.run(bad)
            errors.append((type(caught.value), str(caught.value)))
        assert errors[0] == errors[1]


def test_the_call_schema_is_computed_once_until_what_it_is_made_of_changes(made):
    first = made.tool_call_schema
    assert made.tool_call_schema is first
    made.description = "Another purpose."
    renamed = made.tool_call_schema
    assert renamed is not first and renamed.__doc__ == "Another purpose."
    made.name = "other_name"
    assert made.tool_call_schema is not renamed
    assert convert_to_openai_tool(made)["function"]["name"] == "other_name"

    class Replaced(BaseModel):
        topic: str

    made.args_schema = Replaced
    assert list(made.tool_call_schema.model_fields) == ["topic"]
    made.args_schema = {"type": "object", "properties": {"n": {"type": "integer"}}}
    assert made.tool_call_schema == {**made.args_schema, "description": "Another purpose."}
