"""LangChain arithmetic example tool: the tool object the decorator makes, its schemas
against the same tool from Python source, and a ReAct run that calls it."""

from langchain_core.tools import BaseTool, tool
from scripted_models import ScriptedChatModel, tool_call_message

from vesk_agents.examples.tools import langchain_arithmetic_tools as lca


@tool
def add_numbers(a: int, b: int) -> str:
    """Adds two numbers and returns the result as a string.

    This is a self-contained LangChain tool.
    For example:
    add_numbers(a=5, b=3)
    """


def test_the_tool_matches_python_source():
    ours = lca.add_numbers
    assert isinstance(ours, BaseTool)
    assert (ours.name, ours.description) == (add_numbers.name, add_numbers.description)
    assert ours.args_schema.model_json_schema() == add_numbers.args_schema.model_json_schema()
    assert ours.tool_call_schema.model_json_schema() == add_numbers.tool_call_schema.model_json_schema()


def test_invocations():
    assert lca.add_numbers.invoke({"a": 5, "b": 3}) == "8"
    assert lca.add_numbers.invoke({"a": -7, "b": 2}) == "-5"


async def test_a_react_agent_runs_the_tool():
    from vesk_agents.agent import LangGraphAgent

    model = ScriptedChatModel(responses=[tool_call_message(("add_numbers", {"a": 23, "b": 47})), "70"])
    agent = LangGraphAgent(name="calc", instruction="Add.", model=model, tools=[lca.add_numbers])
    result = await agent.arun(query="23 + 47?")
    assert result["output"] == "70"
    tool_messages = [m for m in result["full_final_state"]["messages"] if m.type == "tool"]
    assert [m.content for m in tool_messages] == ["70"]
    assert model.call_kwargs[0]["tools"][0]["function"]["name"] == "add_numbers"
