"""GoogleADKMCPClient: MCP call results as ADK tool result dictionaries and artifacts."""

import pytest
from mcp.types import (
    AudioContent,
    BlobResourceContents,
    CallToolResult,
    EmbeddedResource,
    ImageContent,
    ResourceLink,
    TextContent,
    TextResourceContents,
)

from vesk_agents.mcp.client.google_adk import GoogleADKMCPClient


def text(value):
    return TextContent(type="text", text=value)


IMAGE = ImageContent(type="image", data="aW1n", mimeType="image/jpeg")
AUDIO = AudioContent(type="audio", data="c25k", mimeType="audio/wav")
LINK = ResourceLink(type="resource_link", uri="file:///linked.txt", name="linked")
EMBEDDED_TEXT = EmbeddedResource(
    type="resource", resource=TextResourceContents(uri="file:///a.txt", text="contents", mimeType="text/plain")
)
EMBEDDED_BLOB = EmbeddedResource(
    type="resource", resource=BlobResourceContents(uri="file:///b.bin", blob="AAEC", mimeType="application/x")
)
IMAGE_ARTIFACT = {"type": "image", "data": "aW1n", "mime_type": "image/jpeg"}


@pytest.fixture
def client():
    return GoogleADKMCPClient({})


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        ([], {"status": "success", "result": "Tool executed successfully"}),
        ([text("one")], {"status": "success", "result": "one"}),
        ([text("one"), text("two")], {"status": "success", "result": ["one", "two"]}),
        ([text("caption"), IMAGE], {"status": "success", "result": "caption", "artifacts": [IMAGE_ARTIFACT]}),
        ([IMAGE], {"status": "success", "result": "Tool executed successfully", "artifacts": [IMAGE_ARTIFACT]}),
        ([AUDIO, LINK], {"status": "success", "result": "Tool executed successfully"}),
        (
            [EMBEDDED_BLOB, text("b"), AUDIO, EMBEDDED_TEXT, text("a")],
            {
                "status": "success",
                "result": ["b", "a"],
                "artifacts": [
                    {"type": "resource", "uri": "file:///b.bin", "text": None},
                    {"type": "resource", "uri": "file:///a.txt", "text": "contents"},
                ],
            },
        ),
    ],
    ids=["empty", "one-text", "two-texts", "text-and-image", "image-only", "other-kinds", "mixed"],
)
def test_success_result(client, content, expected):
    converted = client._convert_call_tool_result(CallToolResult(content=content))

    assert converted == expected
    assert list(converted) == list(expected)
    assert isinstance(converted["result"], type(expected["result"]))


def test_result_values_are_the_content_objects_not_copies(client):
    result = CallToolResult(content=[text("x" * 50), IMAGE])

    converted = client._convert_call_tool_result(result)

    assert converted["result"] is result.content[0].text
    assert converted["artifacts"][0]["data"] is IMAGE.data


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ([text("first"), text("second")], "MCP tool execution failed: first second"),
        ([text(" padded ")], "MCP tool execution failed:  padded "),
        ([IMAGE], "MCP tool execution failed: "),
        ([], "MCP tool execution failed: "),
    ],
)
def test_error_result_raises_runtime_error(content, message):
    formatted = []

    class Client(GoogleADKMCPClient):
        @staticmethod
        def _format_artifact(content):
            formatted.append(content)
            return GoogleADKMCPClient._format_artifact(content)

    with pytest.raises(RuntimeError) as raised:
        Client({})._convert_call_tool_result(CallToolResult(content=content, isError=True))

    assert str(raised.value) == message
    assert formatted == []


def test_separate_contents_keeps_order_and_counts_text_subclasses_as_text():
    class MarkedText(TextContent):
        pass

    marked = MarkedText(type="text", text="marked")
    texts, others = GoogleADKMCPClient._separate_contents([IMAGE, text("a"), LINK, marked, AUDIO])

    assert [item.text for item in texts] == ["a", "marked"]
    assert others == [IMAGE, LINK, AUDIO]
    assert GoogleADKMCPClient._separate_contents([]) == ([], [])


@pytest.mark.parametrize(
    ("content", "artifact"),
    [
        (IMAGE, IMAGE_ARTIFACT),
        (EMBEDDED_TEXT, {"type": "resource", "uri": "file:///a.txt", "text": "contents"}),
        (EMBEDDED_BLOB, {"type": "resource", "uri": "file:///b.bin", "text": None}),
        (AUDIO, None),
        (LINK, None),
        (text("plain"), None),
    ],
)
def test_format_artifact(content, artifact):
    formatted = GoogleADKMCPClient._format_artifact(content)

    assert formatted == artifact
    if artifact is not None:
        assert list(formatted) == list(artifact)


@pytest.mark.parametrize(
    ("texts", "message"),
    [([], ""), ([text("a")], "a"), ([text("a "), text(" b")], "a   b")],
)
def test_format_error_message_joins_texts_with_one_space(texts, message):
    assert GoogleADKMCPClient._format_error_message(texts) == message


def test_conversion_reaches_its_helpers_through_the_instance():
    class Client(GoogleADKMCPClient):
        def _separate_contents(self, contents):
            return [], list(contents)

        def _format_artifact(self, content):
            return {"type": "custom", "of": content.type}

        def _format_error_message(self, text_contents):
            return "custom message"

    client = Client({})

    assert client._convert_call_tool_result(CallToolResult(content=[text("t")])) == {
        "status": "success",
        "result": "Tool executed successfully",
        "artifacts": [{"type": "custom", "of": "text"}],
    }
    with pytest.raises(RuntimeError, match="^MCP tool execution failed: custom message$"):
        client._convert_call_tool_result(CallToolResult(content=[], isError=True))


def test_falsy_artifacts_are_dropped():
    class Client(GoogleADKMCPClient):
        @staticmethod
        def _format_artifact(content):
            return {} if content is IMAGE else GoogleADKMCPClient._format_artifact(content)

    converted = Client({})._convert_call_tool_result(CallToolResult(content=[IMAGE, EMBEDDED_TEXT]))

    assert converted["artifacts"] == [{"type": "resource", "uri": "file:///a.txt", "text": "contents"}]
