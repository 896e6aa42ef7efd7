"""TableGeneratorTool: a random sample table as markdown for the agent and as a CSV artifact."""

import base64
import csv
import io
import random
import re
import unittest.mock as mock

import pytest
from langchain_core.messages import ToolMessage
from pydantic import ValidationError

from artifact_tool_runs import event_artifacts, scripted_agent, served_files, stream_events
from vesk_agents.examples.tools.table_generator_tool import TableGeneratorInput, TableGeneratorTool

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

NAMES = ["Alice", "Bob", "Charlie", "Diana", "Eve", "Frank", "Grace", "Henry"]
CITIES = ["New York", "London", "Tokyo", "Paris", "Sydney", "Berlin", "Toronto", "Mumbai"]


def csv_of(result):
    return base64.b64decode(result["artifacts"][0]["data"]).decode("utf-8")


def reference_table(rows, columns, rng):
    """The cell rules drawn from `rng` in row order, one cell after the other."""
    table = []
    for number in range(1, rows + 1):
        row = []
        for col in columns:
            low = col.lower()
            if "name" in low:
                row.append(rng.choice(NAMES))
            elif "age" in low:
                row.append(str(rng.randint(20, 65)))
            elif "city" in low:
                row.append(rng.choice(CITIES))
            elif "email" in low:
                row.append(f"user{number}@{rng.choice(range(4))}")  # the same draw as a choice of four domains
            elif "score" in low or "rating" in low:
                row.append(str(rng.randint(1, 100)))
            else:
                row.append(f"Value{number}")
        table.append(row)
    return table


def test_the_declaration_is_the_records():
    tool = TableGeneratorTool()
    assert (tool.name, tool.description, tool.args_schema) == (
        "table_generator", "Generate sample data tables with specified columns and rows", TableGeneratorInput)
    schema = tool.tool_call_schema.model_json_schema()
    assert schema["properties"] == {
        "rows": {"default": 5, "description": "Number of rows to generate", "maximum": 100, "minimum": 1,
                 "title": "Rows", "type": "integer"},
        "columns": {"default": ["Name", "Age", "City"], "description": "Column names for the table",
                    "items": {"type": "string"}, "title": "Columns", "type": "array"},
        "table_name": {"default": "sample_data", "description": "Name for the generated table",
                       "title": "Table Name", "type": "string"},
    }
    assert TableGeneratorInput.model_json_schema()["description"] == "Input schema for table generator tool."
    assert not any(hasattr(tool, hook) for hook in ("store_final_output", "arun_streaming", "tool_config_schema"))


def test_a_seeded_run_draws_the_cells_in_row_order():
    columns = ["Name", "Age", "City", "Score", "Team", "Email"]
    random.seed(11)
    table = TableGeneratorTool()._generate_sample_data(4, columns)
    expected = reference_table(4, columns, random.Random(11))
    assert [row[:5] for row in table] == [row[:5] for row in expected]
    # The mail domain is the row's fifth draw, one of four fixed domains.
    assert [row[5].split("@")[0] for row in table] == ["user1", "user2", "user3", "user4"]
    random.seed(0)
    domains = {row[0].split("@")[1] for row in TableGeneratorTool()._generate_sample_data(100, ["email"])}
    assert len(domains) == 4


@pytest.mark.parametrize("column, pattern", [
    ("NAME", "|".join(NAMES)), ("City Name", "|".join(NAMES)), ("Username", "|".join(NAMES)),
    ("Average Score", r"[2-6]\d"), ("Page", r"[2-6]\d"), ("Capacity", "|".join(CITIES)),
    ("Rating", r"\d{1,3}"), ("E-mail", "Value2"), ("Department", "Value2"), ("e-MAIL address", "Value2"),
    ("email", r"user2@[\w.]+"),
])
def test_the_first_matching_keyword_decides_a_cell(column, pattern):
    for _ in range(20):
        cell = TableGeneratorTool()._generate_sample_data(2, [column])[1][0]
        assert re.fullmatch(pattern, cell), (column, cell)


def test_the_result_holds_the_markdown_and_the_artifact_the_csv():
    random.seed(3)
    result = TableGeneratorTool().invoke({"rows": 2, "columns": ["Team", 'Dept, "HQ"'], "table_name": "a/b c"})
    assert result["result"] == (
        'I have generated a 2-row table with columns: Team, Dept, "HQ".\n\n'
        '| Team | Dept, "HQ" |\n| --- | --- |\n| Value1 | Value1 |\n| Value2 | Value2 |')
    (artifact,) = result["artifacts"]
    assert (artifact["name"], artifact["mime_type"], artifact["description"]) == (
        "a/b c.csv", "text/csv", "Generated table with 2 rows and 2 columns")
    assert csv_of(result) == 'Team,"Dept, ""HQ"""\r\nValue1,Value1\r\nValue2,Value2\r\n'


def test_size_edges():
    tool = TableGeneratorTool()
    one = tool.invoke({"rows": 1})
    assert one["result"].startswith("I have generated a 1-row table with columns: Name, Age, City.\n\n")
    assert one["artifacts"][0]["description"] == "Generated table with 1 rows and 3 columns"
    hundred = tool.invoke({"rows": 100, "columns": ["Id", "Mail email"]})
    markdown = hundred["result"].split("\n\n", 1)[1]
    assert len(markdown.split("\n")) == 102 and markdown.endswith("| Value100 | user100@" + markdown.rsplit("@", 1)[1])
    assert len(list(csv.reader(io.StringIO(csv_of(hundred))))) == 101
    empty = tool.invoke({"rows": 2, "columns": []})
    assert empty["result"] == "I have generated a 2-row table with columns: .\n\n" + "\n".join(["|  |"] * 4)
    assert csv_of(empty) == "\r\n\r\n\r\n" and empty["artifacts"][0]["description"].endswith("and 0 columns")
    twice = tool._generate_sample_data(3, ["Team", "Team"])
    assert all(a == b for a, b in twice)
    direct = tool._run(rows=0)
    assert direct["result"] == (
        "I have generated a 0-row table with columns: Name, Age, City.\n\n| No data |\n|---------|")
    assert csv_of(direct) == "Name,Age,City\r\n"


@pytest.mark.parametrize("rows", [0, 101, "many"])
def test_the_schema_rejects_rows_outside_its_bounds(rows):
    with mock.patch.object(TableGeneratorTool, "_run") as run, pytest.raises(ValidationError):
        TableGeneratorTool().invoke({"rows": rows})
    run.assert_not_called()


CELLS = ["plain", "a,b", 'say "hi"', "two\nlines", "cr\rhere", "", " spaced ", "naïve ☃", "tab\there", "\ud800"]


@pytest.mark.parametrize("data, columns", [
    ([CELLS], [f"c{i}" for i in range(len(CELLS))]),
    ([[""], ["x"]], [""]),
    ([[None, 1.5, 2, "z"]], ["a", "b", "c", "d"]),
    ([], ["Only", "Header"]),
    ([["a"], []], ["One"]),
])
def test_the_csv_is_what_the_csv_module_writes(data, columns):
    buffer = io.StringIO()
    writer = csv.writer(buffer)
    writer.writerow(columns)
    writer.writerows(data)
    assert TableGeneratorTool()._create_csv_data(data, columns) == buffer.getvalue()


def test_the_markdown_inserts_names_and_cells_unchanged():
    tool = TableGeneratorTool()
    assert tool._create_markdown_table([["a|b", "\ud800"]], ["x", "y"]) == "| x | y |\n| --- | --- |\n| a|b | \ud800 |"
    assert tool._create_markdown_table([], ["x"]) == "| No data |\n|---------|"
    with pytest.raises(TypeError, match="sequence item 1: expected str instance, int found"):
        tool._create_markdown_table([["a", 1]], ["x", "y"])
    with pytest.raises(AttributeError):
        tool._run(rows=1, columns=["Name", 3])


async def test_the_asynchronous_run_matches_the_synchronous_one():
    random.seed(5)
    sync = TableGeneratorTool().invoke({"rows": 3, "columns": ["Name", "Score"]})
    random.seed(5)
    assert await TableGeneratorTool().ainvoke({"rows": 3, "columns": ["Name", "Score"]}) == sync


async def test_the_table_reaches_the_agent_and_the_a2a_client():
    call = ("table_generator", {"rows": 3, "columns": ["Name", "Team"], "table_name": "team"})
    agent = scripted_agent([TableGeneratorTool()], [[call]])
    events = await stream_events(agent)
    assert [a["name"] for a in event_artifacts(events)] == ["team.csv"]
    seen = [m for call_messages in agent.model.calls for m in call_messages if isinstance(m, ToolMessage)]
    assert seen and "| Name | Team |" in seen[0].content and "team.csv" not in seen[0].content

    delivery = await served_files(scripted_agent([TableGeneratorTool()], [[call]]))
    assert delivery.final_state == "completed"
    (file,) = delivery.files
    # Text-like artifacts travel over A2A as text parts, without a MIME type.
    assert (file.name, file.kind) == ("team.csv", "text")
    rows = list(csv.reader(io.StringIO(file.data.decode("utf-8"))))
    assert rows[0] == ["Name", "Team"] and [r[1] for r in rows[1:]] == ["Value1", "Value2", "Value3"]
