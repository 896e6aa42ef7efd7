"""DataGeneratorTool: sample sales, score and growth datasets drawn from the shared random generator."""

import random
import unittest.mock as mock

import pytest
from pydantic import ValidationError

from vesk_agents.examples.tools.data_generator_tool import DataGeneratorTool, DataInput

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def reference(data_type, size, rng):
    """The draws of each dataset, in order, from `rng`."""
    if data_type == "sales":
        return [rng.randint(1000, 5000) for _ in range(size)]
    if data_type == "scores":
        return [rng.randint(60, 100) for _ in range(size)]
    base, values = 1000, []
    for _ in range(size):
        base *= rng.uniform(1.05, 1.25)
        values.append(int(base))
    return values


def test_the_declaration_is_the_records():
    tool = DataGeneratorTool()
    assert (tool.name, tool.description, tool.args_schema, tool.store_final_output) == (
        "data_generator", "Generate sample datasets (sales, scores, growth data)", DataInput, True)
    assert tool.tool_call_schema.model_json_schema()["properties"] == {
        "data_type": {"default": "sales", "description": "Type of data to generate",
                      "enum": ["sales", "scores", "growth"], "title": "Data Type", "type": "string"},
        "size": {"default": 5, "description": "Number of data points", "minimum": 1, "title": "Size",
                 "type": "integer"},
    }
    assert DataInput.model_json_schema()["description"] == "Input schema for data generation."
    assert DataGeneratorTool.model_fields["store_final_output"].annotation is bool


@pytest.mark.parametrize("args, title, labels, units", [
    ({}, "Monthly Sales Data", MONTHS[:5], "dollars"),
    ({"size": 1}, "Monthly Sales Data", ["Jan"], "dollars"),
    ({"size": 15}, "Monthly Sales Data", MONTHS, "dollars"),
    ({"data_type": "scores", "size": 3}, "Student Test Scores", ["Student 1", "Student 2", "Student 3"], "points"),
    ({"data_type": "growth", "size": 6}, "Quarterly Growth", [f"Q{i}" for i in range(1, 7)], "units"),
])
def test_a_seeded_run_gives_the_datasets_values(args, title, labels, units):
    random.seed(42)
    result = DataGeneratorTool().invoke(args)
    data_type, size = args.get("data_type", "sales"), args.get("size", 5)
    assert list(result) == ["title", "labels", "values", "units"]
    assert result == {"title": title, "labels": labels, "values": reference(data_type, size, random.Random(42)),
                      "units": units}


def test_value_ranges_and_growth_compounds():
    tool = DataGeneratorTool()
    for seed in range(30):
        random.seed(seed)
        sales, scores = tool.invoke({"size": 12})["values"], tool.invoke({"data_type": "scores", "size": 12})["values"]
        growth = tool.invoke({"data_type": "growth", "size": 8})["values"]
        assert all(1000 <= v <= 5000 for v in sales) and all(60 <= v <= 100 for v in scores)
        assert 1050 <= growth[0] <= 1250 and all(a < b for a, b in zip(growth, growth[1:]))
        assert all(type(v) is int for v in sales + scores + growth)


def test_direct_calls_check_nothing():
    tool = DataGeneratorTool()
    for data_type in ("sales", "scores", "growth"):
        empty = tool._run(data_type, 0)
        assert empty["labels"] == [] and empty["values"] == []
    assert tool._run("Sales", 2)["title"] == tool._run("weather", 2)["title"] == "Quarterly Growth"
    random.seed(1)
    with_extras = tool._run("scores", 2, colour="red", run_manager=None)
    random.seed(1)
    assert with_extras == tool._run("scores", 2)


@pytest.mark.parametrize("args", [{"size": 0}, {"data_type": "weather"}, {"data_type": "Sales"}, {"size": "many"}])
def test_the_schema_rejects_other_arguments(args):
    with mock.patch.object(DataGeneratorTool, "_run") as run, pytest.raises(ValidationError):
        DataGeneratorTool().invoke(args)
    run.assert_not_called()


async def test_the_asynchronous_run_returns_what_the_synchronous_run_returns():
    tool = DataGeneratorTool()
    random.seed(9)
    expected = tool.invoke({"data_type": "growth", "size": 4})
    random.seed(9)
    assert await tool.ainvoke({"data_type": "growth", "size": 4}) == expected
    random.seed(9)
    assert await tool._arun("growth", 4, extra=1) == expected
