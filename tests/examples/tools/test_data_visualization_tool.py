"""DataVisualizerTool: chart data from the accepted inputs, PNG and text charts, the Command it
returns, and the road it exists for: a stored dataset named by "$tool_output.<call_id>"."""

import base64
import io
import json

import pytest
from langgraph.types import Command
from PIL import Image
from pydantic import ValidationError

from artifact_tool_runs import event_artifacts, run_without_pillow, scripted_agent, served_files, stream_events
from vesk_agents.examples.tools.data_generator_tool import DataGeneratorTool
from vesk_agents.examples.tools.data_visualization_tool import ChartInput, DataVisualizerTool
from vesk_agents.utils.langgraph.tool_output_management import ToolOutputConfig, ToolOutputManager

WHITE, BLACK, BAR, LINE = (255, 255, 255), (0, 0, 0), (76, 120, 168), (245, 133, 24)
SALES = {"title": "Monthly Sales Data", "labels": ["Jan", "Feb", "Mar", "Apr", "May"],
         "values": [1200, 3400, 2100, 4800, 1500], "units": "dollars"}


def points(n):
    return [f"Point {i}" for i in range(1, n + 1)]


def png_of(command):
    return Image.open(io.BytesIO(base64.b64decode(command.update["artifacts"][0]["data"])))


def test_the_declaration_is_the_records():
    tool = DataVisualizerTool()
    assert (tool.name, tool.description, tool.args_schema) == (
        "data_visualizer", "Create visual charts from data (supports tool output references)", ChartInput)
    schema = tool.tool_call_schema.model_json_schema()
    assert schema["required"] == ["data_source"]
    assert schema["properties"] == {
        "data_source": {"description": "Data to visualize (can be a reference like $tool_output.xyz)",
                        "title": "Data Source"},
        "chart_type": {"default": "bar", "description": "Type of chart to generate (bar or line).",
                       "pattern": "^(bar|line)$", "title": "Chart Type", "type": "string"},
        "title": {"default": "Chart", "description": "Title for the visualization", "title": "Title",
                  "type": "string"},
    }
    assert ChartInput.model_json_schema()["description"] == "Input schema for chart generation."
    assert not hasattr(tool, "store_final_output")


@pytest.mark.parametrize("source, expected", [
    (SALES, {"labels": SALES["labels"], "values": SALES["values"]}),
    ({"values": list(range(15))}, {"labels": points(15), "values": list(range(10))}),
    ({"values": list(range(12)), "labels": ["a"]}, {"labels": ["a"], "values": list(range(10))}),
    ({"a": 1, "b": "x", "c": 2}, {"labels": ["a", "c"], "values": [1.0, 2.0]}),
    ({f"k{i}": i for i in range(12)}, {"labels": [f"k{i}" for i in range(10)], "values": [float(i) for i in range(10)]}),
    ({1: True, "x": None}, {"labels": ["1"], "values": [1.0]}),
    ({"a": "x", "b": [1]}, {}),
    ([3, 1, 2], {"labels": points(3), "values": [3, 1, 2]}),
    ((1.5, True), {"labels": points(2), "values": [1.5, True]}),
    (list(range(14)), {"labels": points(10), "values": list(range(10))}),
    ([], {"labels": [], "values": []}),
    ([1, "2"], {}),
    ([{"a": 1}], {}),
    ("Hello World", {"labels": ["l", "o", "H", "e", "W", "r", "d"], "values": [3, 2, 1, 1, 1, 1, 1]}),
    ("abcdefghijkl", {"labels": list("abcdefghij"), "values": [1] * 10}),
    ("a" * 100 + "b" * 5, {"labels": ["a"], "values": [100]}),
    ('{"values": [1, 2]}', {"labels": ["v", "a", "l", "u", "e", "s", "1", "2"], "values": [1] * 8}),
    ("$tool_output.abc", {"labels": list("toulpabc"), "values": [3, 3, 2, 1, 1, 1, 1, 1]}),
    ("x² ½ Ⅻ _$.", {"labels": ["x", "²", "½", "Ⅻ"], "values": [1, 1, 1, 1]}),
    ("", {}), (" ,.;!_$ ", {}), (5, {}), (True, {}), (None, {}), (b"abc", {}),
])
def test_chart_data_from_each_shape_of_input(source, expected):
    assert DataVisualizerTool()._extract_chart_data(source) == expected


def test_the_generators_dataset_makes_a_bar_chart():
    command = DataVisualizerTool().invoke({"data_source": SALES})
    assert isinstance(command, Command) and command.goto == () and command.graph is None
    update = command.update
    assert list(update) == ["result", "artifacts", "metadata"]
    assert update["result"] == "✅ Created bar chart 'Chart' with 5 data points"
    assert update["metadata"] == {"visualization": {"success": True, "chart_type": "bar", "title": "Chart",
                                                    "data_points": 5}}
    (artifact,) = update["artifacts"]
    assert (artifact["name"], artifact["description"], artifact["mime_type"]) == (
        "chart_bar.png", "Bar chart: Chart", "image/png")
    assert png_of(command).size == (400, 300)


@pytest.mark.parametrize("args, sentence, name, description", [
    ({"data_source": [3, 1, 2], "chart_type": "line", "title": "Monthly Sales Data"},
     "✅ Created line chart 'Monthly Sales Data' with 3 data points", "monthly_sales_data_line.png",
     "Line chart: Monthly Sales Data"),
    ({"data_source": [7], "title": "A  B\tC"}, "✅ Created bar chart 'A  B\tC' with 1 data points", "a__b\tc_bar.png",
     "Bar chart: A  B\tC"),
    ({"data_source": [], "title": ""}, "✅ Created bar chart '' with 0 data points", "_bar.png", "Bar chart: "),
    ({"data_source": {"values": list(range(15))}, "title": "ÄRGER"}, "✅ Created bar chart 'ÄRGER' with 10 data points",
     "ärger_bar.png", "Bar chart: ÄRGER"),
])
def test_sentence_name_and_description(args, sentence, name, description):
    update = DataVisualizerTool().invoke(args).update
    artifact = update["artifacts"][0]
    assert (update["result"], artifact["name"], artifact["description"]) == (sentence, name, description)


def test_a_direct_run_takes_any_chart_type():
    update = DataVisualizerTool()._run([1, 2], chart_type="pie")
    assert update.update["artifacts"][0]["name"] == "chart_pie.png"
    assert update.update["artifacts"][0]["description"] == "Pie chart: Chart"
    assert update.update["metadata"]["visualization"]["chart_type"] == "pie"
    with pytest.raises(ValidationError):
        DataVisualizerTool().invoke({"data_source": [1, 2], "chart_type": "pie"})


@pytest.mark.parametrize("source, chart_type, result, error", [
    ({"a": "x"}, "bar", "❌ Cannot create bar chart: No valid data found", "No valid data found"),
    (None, "line", "❌ Cannot create line chart: No valid data found", "No valid data found"),
    ({"values": 3}, "bar", "❌ Error creating visualization: 'int' object is not subscriptable",
     "'int' object is not subscriptable"),
    ({"values": ["a", 1]}, "bar", "❌ Error creating visualization: '>' not supported between instances of 'int' and 'str'",
     "'>' not supported between instances of 'int' and 'str'"),
])
async def test_no_data_and_failures_come_back_as_results(source, chart_type, result, error):
    tool = DataVisualizerTool()
    command = tool.invoke({"data_source": source, "chart_type": chart_type})
    assert command.update == {"result": result, "metadata": {"error": error}}
    assert await tool.ainvoke({"data_source": source, "chart_type": chart_type}) == command


async def test_the_asynchronous_run_returns_what_the_synchronous_run_returns():
    tool = DataVisualizerTool()
    args = {"data_source": SALES, "chart_type": "line", "title": "Sales"}
    assert await tool.ainvoke(args) == tool.invoke(args)
    assert await tool._arun(SALES, "line", "Sales", extra=1) == tool._run(SALES, "line", "Sales")


# ---------------------------------------------------------------- the image


def test_bar_geometry():
    image = png_of(DataVisualizerTool().invoke({"data_source": {"labels": ["low", "high", "middle_label"],
                                                                "values": [1, 3, 2]}}))
    # Three slots of 340 // 3 = 113 pixels from x 40; heights count from the minimum.
    assert image.getpixel((200, 150)) == BAR and image.getpixel((155, 150)) == BLACK  # the largest: y 40 to 260
    assert image.getpixel((200, 40)) == BLACK and image.getpixel((200, 39)) == WHITE
    assert image.getpixel((320, 200)) == BAR and image.getpixel((320, 140)) == WHITE  # 2: from y 150
    assert image.getpixel((100, 260)) == BLACK and image.getpixel((100, 255)) == WHITE  # the smallest: flat
    assert image.getpixel((153, 150)) == WHITE and image.getpixel((390, 150)) == WHITE  # gaps, blank right
    # Labels (cut to 8 characters) from y 265, the title at (10, 10).
    assert any(image.getpixel((x, y)) != WHITE for x in range(42, 90) for y in range(265, 280))
    assert any(image.getpixel((x, y)) != WHITE for x in range(10, 40) for y in range(10, 25))


def test_line_geometry():
    image = png_of(DataVisualizerTool().invoke({"data_source": [1, 3, 2], "chart_type": "line"}))
    # Points at x 40, 210 and 380 (step 170): (40, 260), (210, 40), (380, 150).
    assert image.getpixel((125, 150)) == LINE and image.getpixel((295, 95)) == LINE
    assert image.getpixel((210, 40)) == LINE and image.getpixel((210, 43)) == BLACK  # marker: box 207..213, outlined
    assert image.getpixel((40, 200)) == WHITE


def test_one_value_and_no_values():
    tool = DataVisualizerTool()
    one_bar = png_of(tool.invoke({"data_source": [5]}))
    assert one_bar.getpixel((42, 260)) == one_bar.getpixel((378, 260)) == BLACK
    assert one_bar.getpixel((41, 260)) == one_bar.getpixel((379, 260)) == WHITE
    one_point = png_of(tool.invoke({"data_source": [5], "chart_type": "line"}))
    assert one_point.getpixel((40, 260)) == LINE and one_point.getpixel((40, 150)) == WHITE
    empty = png_of(tool.invoke({"data_source": []}))
    red = [(x, y) for x in range(400) for y in range(300) if empty.getpixel((x, y))[0] > 200 > empty.getpixel((x, y))[1]]
    assert red and min(x for x, _ in red) >= 40 and 90 <= min(y for _, y in red) and max(y for _, y in red) < 110


def test_the_title_is_cut_to_40_characters_in_the_image():
    tool = DataVisualizerTool()
    long = "T" * 40 + "tail"
    assert png_of(tool.invoke({"data_source": [1, 2], "title": long})).tobytes() == \
        png_of(tool.invoke({"data_source": [1, 2], "title": "T" * 40})).tobytes()


# ---------------------------------------------------------------- the text chart


@pytest.mark.parametrize("chart_data, chart_type, lines", [
    ({"labels": ["a_very_long_label", "b"], "values": [4, 2]}, "line",
     ["a_very_lon |████████████████████| 4", "b          |██████████          | 2"]),
    ({"labels": ["z", "n"], "values": [0, -1.5]}, "bar", ["z          |                    | 0",
                                                         "n          |                    | -1.5"]),
    ({"labels": [7], "values": [3.0]}, "bar", ["7          |████████████████████| 3.0"]),
    ({"values": [1, 2]}, "bar", []),
    ({}, "bar", ["No data to display"]),
])
def test_the_text_chart(chart_data, chart_type, lines):
    text = DataVisualizerTool()._create_text_chart(chart_data, chart_type, "A title longer than forty characters, kept")
    count = len(chart_data.get("values", []))
    assert text.decode("utf-8").split("\n") == [
        "=== A title longer than forty characters, kept ===", f"Chart Type: {chart_type}", f"Data Points: {count}",
        "", *lines]


def test_without_pillow_the_chart_is_a_text_file():
    out = run_without_pillow(
        "import base64, json\n"
        "from vesk_agents.examples.tools.data_visualization_tool import DataVisualizerTool\n"
        "update = DataVisualizerTool().invoke({'data_source': [2, 1], 'title': 'Two Bars'}).update\n"
        "artifact = update['artifacts'][0]\n"
        "print(json.dumps([update['result'], artifact['name'], artifact['mime_type'],\n"
        "                  base64.b64decode(artifact['data']).decode('utf-8')]))\n")
    result, name, mime_type, text = json.loads(out)
    assert (result, name, mime_type) == ("✅ Created bar chart 'Two Bars' with 2 data points", "two_bars_bar.txt",
                                         "text/plain")
    assert text == ("=== Two Bars ===\nChart Type: bar\nData Points: 2\n\n"
                    "Point 1    |████████████████████| 2\nPoint 2    |██████████          | 1")


# ---------------------------------------------------------------- the road: a stored dataset by reference


async def test_a_stored_dataset_is_charted_by_reference_in_one_run():
    def agent(manager):
        steps = [[("data_generator", {"data_type": "scores", "size": 4}, "gen1")],
                 [("data_visualizer", {"data_source": "$tool_output.gen1", "title": "Scores"}, "viz1")]]
        return scripted_agent([DataGeneratorTool(), DataVisualizerTool()], steps, tool_output_manager=manager)

    manager = ToolOutputManager(ToolOutputConfig())
    events = await stream_events(agent(manager), configurable={"thread_id": "t1"})
    stored = manager.get_output("gen1", "t1").data
    assert list(stored) == ["title", "labels", "values", "units"] and stored["title"] == "Student Test Scores"
    (chart,) = event_artifacts(events)
    assert chart["name"] == "scores_bar.png"
    results = [e["tool_info"] for e in events if e["event_type"].value == "tool_result"]
    assert any("with 4 data points" in str(info) for info in results)
    # Had the reference reached the tool unresolved, its letters would have been counted.
    assert not any("with 8 data points" in str(info) for info in results)

    delivery = await served_files(agent(ToolOutputManager(ToolOutputConfig())))
    assert delivery.final_state == "completed"
    (file,) = delivery.files
    assert (file.name, file.kind, file.mime_type) == ("scores_bar.png", "file", "image/png")
    image = Image.open(io.BytesIO(file.data))
    assert image.size == (400, 300) and BAR in set(image.getdata())
