"""GraphArtifactCommandTool: a tiny bar or line chart returned in a Command with a metadata update."""

import base64
import io
import json
import unittest.mock as mock

import pytest
from langgraph.types import Command
from PIL import Image
from pydantic import ValidationError

from artifact_tool_runs import run_without_pillow, scripted_agent, served_files
from vesk_agents.examples.tools.langchain_graph_artifact_tool import GraphArtifactCommandTool, GraphCommandInput

WHITE, BLACK, BAR, LINE = (255, 255, 255), (0, 0, 0), (76, 120, 168), (245, 133, 24)
INVALID = "Invalid input: labels and values must be non-empty and equal length."


def image_of(command):
    return Image.open(io.BytesIO(base64.b64decode(command.update["artifacts"][0]["data"])))


def filled(image, box, colour):
    """Every pixel of the box (corners included) has the colour."""
    x0, y0, x1, y1 = box
    return all(image.getpixel((x, y)) == colour for x in range(x0, x1 + 1) for y in range(y0, y1 + 1))


def test_the_declaration_is_the_records():
    tool = GraphArtifactCommandTool()
    assert (tool.name, tool.args_schema) == ("graph_generator_command", GraphCommandInput)
    assert tool.description == "Generate a tiny bar/line chart and return a lightweight PNG artifact using Command."
    schema = GraphCommandInput.model_json_schema()
    assert schema["description"] == ("Input schema for a tiny bar/line chart artifact tool.\n\n"
                                     "Note: width/height are clamped to a small size to keep artifacts lightweight.")
    properties = tool.tool_call_schema.model_json_schema()["properties"]
    assert list(properties) == ["chart_type", "labels", "values", "title", "width", "height", "image_name"]
    assert properties["chart_type"]["pattern"] == "^(bar|line)$"
    assert properties["values"] == {"description": "Values corresponding to labels", "items": {"type": "number"},
                                    "title": "Values", "type": "array"}
    assert (properties["width"]["minimum"], properties["width"]["maximum"]) == (16, 128)
    first, second = GraphCommandInput(), GraphCommandInput()
    assert (first.labels, first.values) == (["A", "B", "C"], [10.0, 20.0, 15.0]) and first.labels is not second.labels
    assert GraphArtifactCommandTool._render_tiny_chart.__doc__ == (
        "Render a tiny chart using only PIL to keep artifact size minimal.")
    assert "_arun" not in vars(GraphArtifactCommandTool)


def test_the_default_chart():
    command = GraphArtifactCommandTool().invoke({})
    assert isinstance(command, Command)
    update = command.update
    assert update["result"] == "Generated tiny bar chart 'Chart' with 3 points as chart.png"
    assert update["metadata"] == {"last_chart": {"name": "chart.png", "chart_type": "bar", "title": "Chart",
                                                 "num_points": 3, "size": "64x64"}}
    (artifact,) = update["artifacts"]
    assert (artifact["name"], artifact["description"], artifact["mime_type"]) == (
        "chart.png", "Tiny bar chart: Chart", "image/png")
    image = image_of(command)
    assert (image.size, image.mode) == ((64, 64), "RGB")
    # Axes along y 56 from x 5 to 61 and along x 5 from y 56 up to 5.
    assert all(image.getpixel((x, 56)) in (BLACK, BAR) for x in range(5, 62)) and filled(image, (20, 56, 27, 56), BLACK)
    assert filled(image, (5, 5, 5, 55), BLACK) and image.getpixel((62, 56)) == image.getpixel((5, 4)) == WHITE
    for box in [(9, 31, 19, 55), (28, 5, 38, 55), (46, 18, 56, 55)]:
        x0, y0, x1, y1 = box
        assert filled(image, box, BAR)
        assert image.getpixel((x0 - 1, y0 + 2)) == image.getpixel((x1 + 1, y0 + 2)) == image.getpixel((x0 + 2, y0 - 1)) == WHITE


def test_the_line_chart():
    image = image_of(GraphArtifactCommandTool().invoke({"chart_type": "line"}))
    for px, py in [(14, 31), (33, 5), (51, 18)]:  # each dot three pixels across
        assert filled(image, (px - 1, py, px + 1, py), LINE) and filled(image, (px, py - 1, px, py + 1), LINE)
    assert LINE in (image.getpixel((23, 18)), image.getpixel((23, 19)))  # on the line from (14, 31) to (33, 5)
    assert BAR not in set(image.getdata())


@pytest.mark.parametrize("args, boxes", [
    ({"width": 16, "height": 16}, [(3, 7, 5, 10), (7, 3, 9, 10), (11, 5, 13, 10)]),
    ({"labels": ["only"], "values": [4.0]}, [(17, 5, 49, 56)]),
    ({"labels": ["a", "b"], "values": [0.5, 0.25]}, [(11, 31, 27, 56), (39, 44, 55, 56)]),
])
def test_bar_geometry(args, boxes):
    image = image_of(GraphArtifactCommandTool().invoke(args))
    for x0, y0, x1, y1 in boxes:
        assert filled(image, (x0, y0, x1, y1 - 1), BAR), (x0, y0, x1, y1)
        assert image.getpixel((x1, y0 - 1)) == WHITE


def test_a_zero_bar_is_flat_and_a_negative_one_hangs_below_the_axis():
    image = image_of(GraphArtifactCommandTool().invoke({"values": [-5.0, 10.0, 0.0]}))
    # -5 of 10 over 51 pixels: int(-25.5) = -25, a box from the axis (y 56) down to y 81, clipped.
    assert filled(image, (9, 57, 19, 63), BAR) and image.getpixel((14, 50)) == WHITE
    assert image.getpixel((51, 55)) == WHITE  # the zero bar is a line on the axis
    line = image_of(GraphArtifactCommandTool().invoke({"chart_type": "line", "values": [-5.0, 10.0, 0.0]}))
    assert line.getpixel((51, 56)) == LINE  # a zero point lies on the axis


@pytest.mark.parametrize("width, size", [(128, "64x64"), (16, "16x64"), (40, "40x64")])
def test_sizes_are_clamped(width, size):
    command = GraphArtifactCommandTool().invoke({"width": width})
    assert command.update["metadata"]["last_chart"]["size"] == size
    assert image_of(command).size == tuple(int(s) for s in size.split("x"))


def test_direct_calls_clamp_and_truncate_sizes_and_take_any_chart_type():
    tool = GraphArtifactCommandTool()
    assert tool._run(width=8, height=100.9).update["metadata"]["last_chart"]["size"] == "16x64"
    capitalised = tool._run(chart_type="Bar")
    assert capitalised.update["result"].startswith("Generated tiny Bar chart")
    assert image_of(capitalised).tobytes() == image_of(tool._run(chart_type="line")).tobytes()


@pytest.mark.parametrize("args, points", [
    ({"labels": ["a", "b", "c"], "values": [1.0, 2.0]}, None),
    ({"labels": ["a", "b"]}, None),
    ({"labels": ["x", "y", "z"]}, 3),
    ({"labels": [], "values": []}, 3),
])
def test_labels_and_values_must_pair(args, points):
    update = GraphArtifactCommandTool().invoke(args).update
    if points is None:
        assert update == {"result": INVALID}
    else:
        assert update["metadata"]["last_chart"]["num_points"] == points


@pytest.mark.parametrize("args", [{"chart_type": "pie"}, {"width": 15}, {"height": 129}, {"values": ["x"]}])
def test_the_schema_rejects_other_arguments(args):
    with mock.patch.object(GraphArtifactCommandTool, "_run") as run, pytest.raises(ValidationError):
        GraphArtifactCommandTool().invoke(args)
    run.assert_not_called()


async def test_the_title_changes_the_texts_never_the_image():
    tool = GraphArtifactCommandTool()
    one, other = tool.invoke({"title": "One"}), await tool.ainvoke({"title": "Other"})
    assert one.update["artifacts"][0]["data"] == other.update["artifacts"][0]["data"]
    assert other.update["artifacts"][0]["description"] == "Tiny bar chart: Other"
    assert await tool.ainvoke({"title": "One"}) == one


def test_without_pillow_the_import_error_propagates():
    out = run_without_pillow(
        "import json\n"
        "from vesk_agents.examples.tools.langchain_graph_artifact_tool import GraphArtifactCommandTool\n"
        "tool = GraphArtifactCommandTool()\n"
        "try:\n"
        "    tool.invoke({})\n"
        "except ImportError as error:\n"
        "    print(json.dumps(type(error).__name__))\n")
    assert json.loads(out) == "ModuleNotFoundError"


async def test_the_chart_reaches_the_state_and_the_a2a_client():
    call = ("graph_generator_command", {"values": [1.0, 2.0], "labels": ["a", "b"], "image_name": "tiny"})
    result = await scripted_agent([GraphArtifactCommandTool()], [[call]]).arun("Draw.")
    state = result["full_final_state"]
    assert state["metadata"]["last_chart"] == {"name": "tiny.png", "chart_type": "bar", "title": "Chart",
                                               "num_points": 2, "size": "64x64"}
    assert [a["name"] for a in state["artifacts"]] == ["tiny.png"]

    delivery = await served_files(scripted_agent([GraphArtifactCommandTool()], [[call]]))
    assert delivery.final_state == "completed"
    (file,) = delivery.files
    assert (file.name, file.kind, file.mime_type) == ("tiny.png", "file", "image/png")
    assert Image.open(io.BytesIO(file.data)).size == (64, 64)
