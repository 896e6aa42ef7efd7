"""ImageArtifactTool: a one-colour PNG with centred white text, returned as a file artifact."""

import base64
import io
import json
import unittest.mock as mock

import pytest
from PIL import Image, ImageChops, ImageDraw, ImageFont
from pydantic import ValidationError

from artifact_tool_runs import event_artifacts, run_without_pillow, scripted_agent, served_files, stream_events
from vesk_agents.examples.tools.image_artifact_tool import ImageArtifactInput, ImageArtifactTool

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

NO_PILLOW = "Error: PIL (Pillow) library is not installed. Cannot generate images."


def image_of(result):
    return Image.open(io.BytesIO(base64.b64decode(result["artifacts"][0]["data"])))


def text_box(image, background):
    """The box of the pixels that differ from the background, or None."""
    return ImageChops.difference(image, Image.new("RGB", image.size, background)).getbbox()


def test_the_declaration_is_the_records():
    tool = ImageArtifactTool()
    assert (tool.name, tool.description, tool.args_schema) == (
        "image_generator", "Generate simple images with text and colors", ImageArtifactInput)
    schema = tool.tool_call_schema.model_json_schema()
    assert schema["description"] == "Generate simple images with text and colors"
    assert list(schema["properties"]) == ["width", "height", "color", "text", "image_name"]
    assert schema["properties"]["width"] == {"default": 400, "description": "Width of the image in pixels",
                                             "maximum": 1000, "minimum": 100, "title": "Width", "type": "integer"}
    assert schema["properties"]["text"]["default"] == "Sample Image"
    assert "required" not in schema
    assert ImageArtifactInput.model_json_schema()["description"] == "Input schema for image artifact tool."


def test_the_default_image_is_centred_white_text_on_blue():
    result = ImageArtifactTool().invoke({})
    assert result["result"] == "I have generated a 400x300 blue image with the text 'Sample Image'."
    (artifact,) = result["artifacts"]
    assert (artifact["name"], artifact["mime_type"], artifact["description"], artifact["artifact_type"]) == (
        "generated_image.png", "image/png", "Generated 400x300 blue image with text: Sample Image", "file")
    image = image_of(result)
    assert (image.format, image.size, image.mode) == ("PNG", (400, 300), "RGB")
    assert image.getpixel((0, 0)) == image.getpixel((399, 299)) == (0, 0, 255)
    # Pillow 11.3's default font is FreeType Aileron at size 10: "Sample Image" measures 66 x 10
    # with its box 2 pixels below the origin, so the origin is (167, 145).
    font = ImageFont.load_default()
    left, top, right, bottom = ImageDraw.Draw(image).textbbox((0, 0), "Sample Image", font=font)
    x, y = (400 - (right - left)) // 2, (300 - (bottom - top)) // 2
    assert (x, y) == (167, 145)
    drawn = text_box(image, "blue")
    assert drawn is not None
    assert x <= drawn[0] and drawn[2] <= x + right + 1 and y + top <= drawn[1] and drawn[3] <= y + bottom + 1
    # Anti-aliased white over blue: every text pixel is a blend (a, a, 255), the strongest near white.
    pixels = {image.getpixel((px, py)) for px in range(drawn[0], drawn[2]) for py in range(drawn[1], drawn[3])}
    assert all(r == g and b == 255 for r, g, b in pixels) and max(r for r, _, _ in pixels) > 200


@pytest.mark.parametrize("args, sentence, name, corner", [
    ({"color": "#ff0000", "width": 100, "height": 1000},
     "I have generated a 100x1000 #ff0000 image with the text 'Sample Image'.", "generated_image.png", (255, 0, 0)),
    ({"text": "", "image_name": "plain.png", "color": "rgb(0,128,0)"},
     "I have generated a 400x300 rgb(0,128,0) image with the text ''.", "plain.png.png", (0, 128, 0)),
])
def test_colour_text_and_name_are_used_verbatim(args, sentence, name, corner):
    result = ImageArtifactTool().invoke(args)
    assert result["result"] == sentence and result["artifacts"][0]["name"] == name
    image = image_of(result)
    assert image.size == (args.get("width", 400), args.get("height", 300)) and image.getpixel((0, 0)) == corner
    if args.get("text") == "":
        assert text_box(image, corner) is None


@pytest.mark.parametrize("args", [{"width": 99}, {"height": 1001}, {"width": "wide"}])
def test_the_schema_rejects_sizes_outside_its_bounds(args):
    with mock.patch.object(ImageArtifactTool, "_run") as run, pytest.raises(ValidationError):
        ImageArtifactTool().invoke(args)
    run.assert_not_called()


def test_an_unknown_colour_raises_out_of_the_tool():
    with pytest.raises(ValueError, match="unknown color specifier"):
        ImageArtifactTool().invoke({"color": "not-a-colour"})


def test_without_a_default_font_the_text_is_placed_by_fixed_metrics():
    calls = []
    with mock.patch.object(ImageFont, "load_default", side_effect=OSError("no font")), \
            mock.patch.object(ImageDraw.ImageDraw, "text", lambda self, *a, **kw: calls.append((a, kw))):
        ImageArtifactTool()._run(text="Hello")
    # 5 characters count as 30 x 11 pixels: x = 370 // 2, y = 289 // 2.
    assert calls == [(((185, 144), "Hello"), {"fill": "white", "font": None})]


def test_a_text_wider_than_the_canvas_starts_left_of_it():
    box = (0, 0, 1001, 10)
    calls = []
    with mock.patch.object(ImageDraw.ImageDraw, "textbbox", return_value=box), \
            mock.patch.object(ImageDraw.ImageDraw, "text", lambda self, *a, **kw: calls.append(a[0])):
        result = ImageArtifactTool().invoke({"width": 1000, "height": 100, "text": "long"})
    assert calls == [(-1, 45)] and result["artifacts"][0]["mime_type"] == "image/png"


async def test_the_asynchronous_run_returns_what_the_synchronous_run_returns():
    args = {"width": 120, "height": 110, "color": "purple", "text": "Hi", "image_name": "hi"}
    assert await ImageArtifactTool().ainvoke(args) == ImageArtifactTool().invoke(args)


def test_without_pillow_the_result_is_an_error_text():
    out = run_without_pillow(
        "import asyncio, json\n"
        "from vesk_agents.examples.tools.image_artifact_tool import ImageArtifactTool\n"
        "tool = ImageArtifactTool()\n"
        "print(json.dumps([tool.invoke({}), asyncio.run(tool.ainvoke({'text': 'x'}))]))\n")
    assert json.loads(out) == [NO_PILLOW, NO_PILLOW]


async def test_the_image_reaches_the_event_stream_and_the_a2a_client():
    call = ("image_generator", {"width": 200, "height": 100, "color": "red", "image_name": "red_box"})
    events = await stream_events(scripted_agent([ImageArtifactTool()], [[call]]))
    assert [a["name"] for a in event_artifacts(events)] == ["red_box.png"]

    delivery = await served_files(scripted_agent([ImageArtifactTool()], [[call]]))
    assert delivery.final_state == "completed"
    (file,) = delivery.files
    assert (file.name, file.mime_type) == ("red_box.png", "image/png")
    image = Image.open(io.BytesIO(file.data))
    assert image.size == (200, 100) and image.getpixel((0, 0)) == (255, 0, 0)

