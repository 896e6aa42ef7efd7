"""ADK arithmetic example tools: genuine Python functions whose ADK declarations match
those of the same functions written in Python, and a real ADK run that calls them."""

import inspect

import pytest
import scripted_adk_models as sam
from google.adk.tools import FunctionTool

from vesk_agents.examples.tools import adk_arithmetic_tools as arith


def add_numbers(a: int, b: int) -> str:
    """Adds two integer numbers together and returns the result as a string.

    For example, to add 5 and 3, you would call this with a=5 and b=3.

    Args:
        a: The first number.
        b: The second number.

    Returns:
        The sum of the two numbers as a string, or an error message if addition fails.
    """


def sum_numbers(a: int, b: int) -> int:
    """Adds two integer numbers together and returns the integer result.

    Used specifically in Google ADK examples where an integer return is expected.

    Args:
        a: The first number.
        b: The second number.

    Returns:
        The sum of the two numbers as an integer.
    """


@pytest.mark.parametrize("ours, source", [(arith.add_numbers, add_numbers), (arith.sum_numbers, sum_numbers)])
def test_functions_give_the_declarations_of_python_source(ours, source):
    assert inspect.isfunction(ours)
    assert ours.__name__ == source.__name__
    assert ours.__doc__ == source.__doc__
    assert inspect.signature(ours) == inspect.signature(source)
    assert FunctionTool(ours)._get_declaration() == FunctionTool(source)._get_declaration()


@pytest.mark.parametrize(
    "a, b, expected",
    [(5, 3, "8"), (-7, 2, "-5"), (2**70, 1, str(2**70 + 1))],
)
def test_add_numbers_gives_the_sum_as_text(a, b, expected):
    assert arith.add_numbers(a, b) == expected


def test_add_numbers_reports_what_cannot_be_added():
    assert arith.add_numbers(1, "x") == (
        "Error: Could not add numbers. Reason: unsupported operand type(s) for +: 'int' and 'str'"
    )


def test_sum_numbers_prints_its_trace_before_adding(capsys):
    assert arith.sum_numbers(2, 3) == 5
    assert capsys.readouterr().out == "Tool executed: sum_numbers(2, 3)\n"
    with pytest.raises(TypeError):
        arith.sum_numbers(1, "x")
    assert capsys.readouterr().out == "Tool executed: sum_numbers(1, x)\n"


async def test_an_adk_agent_calls_both_operations(capsys):
    from vesk_agents.agent import GoogleADKAgent

    sam.clear_scripts()
    script = sam.use_script([[sam.call("add_numbers", {"a": 5, "b": 3}), sam.call("sum_numbers", {"a": 2, "b": 3})],
                             "8 and 5."])
    agent = GoogleADKAgent(name="calc", instruction="Add.", model=sam.DEFAULT_MODEL,
                           tools=[arith.add_numbers, arith.sum_numbers])
    result = await agent.arun(query="Add things.")
    assert result["output"] == "8 and 5."
    assert script.tool_names(0) == ["add_numbers", "sum_numbers"]
    assert [(r.name, r.response) for r in script.function_responses()] == [
        ("add_numbers", {"result": "8"}),
        ("sum_numbers", {"result": 5}),
    ]
    assert "Tool executed: sum_numbers(2, 3)" in capsys.readouterr().out
    sam.clear_scripts()
