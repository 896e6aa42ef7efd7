"""GoogleADKMCPClient: MCP resources as ADK resource dictionaries whose content is read on demand."""

import binascii
import contextlib
import types as pytypes

import pytest
from google.genai.types import Part
from mcp.types import Annotations, BlobResourceContents, TextResourceContents
from pydantic import AnyUrl
from vesk_tools.mcp.client import MCPConfiguration, MCPResource

from vesk_agents.mcp.client.google_adk import GoogleADKMCPClient
from vesk_agents.mcp.client.google_adk import client as client_module

from mcp_test_server import LOGO_BYTES

UNREACHABLE = MCPConfiguration(transport="stdio", command="/nonexistent/server")


def resource(uri="resource://thing", **fields):
    return MCPResource(uri=uri, name=fields.pop("name", "thing"), **fields)


async def listed(config):
    """The resource dictionaries of the test server, by name (listed through the base)."""
    records = await GoogleADKMCPClient({"test": config}).get_resources()
    return {record["name"]: record for record in records}


async def test_process_resource_builds_the_record_without_contacting_the_server():
    item = resource(description="A thing.", mime_type="text/plain",
                    annotations=Annotations(audience=["assistant"], priority=0.1))

    record = await GoogleADKMCPClient({})._process_resource(item, UNREACHABLE)

    assert list(record) == ["uri", "name", "description", "mime_type", "read_content", "metadata"]
    assert (record["uri"], record["name"], record["description"], record["mime_type"]) == (
        "resource://thing", "thing", "A thing.", "text/plain")
    assert record["metadata"] == {"uri": item.uri, "annotations": item.annotations.model_dump()}
    assert record["metadata"]["uri"] is item.uri
    assert record["read_content"].__name__ == "read_resource_content"


@pytest.mark.parametrize(
    ("annotations", "dumped"),
    # An annotations model is truthy even with every field unset.
    [(None, None), (Annotations(), Annotations().model_dump())],
)
async def test_metadata_annotations_are_dumped_when_present(annotations, dumped):
    item = resource(annotations=annotations)

    record = await GoogleADKMCPClient({})._process_resource(item, UNREACHABLE)

    assert record["metadata"] == {"uri": item.uri, "annotations": dumped}


async def test_listed_resources_become_records(stdio_server):
    records = await listed(stdio_server)

    assert list(records) == ["greeting", "logo", "pair", "relabelled"]
    greeting = records["greeting"]
    assert (greeting["uri"], greeting["description"], greeting["mime_type"]) == (
        "resource://greeting", "A greeting.", "text/plain")
    assert greeting["metadata"] == {
        "uri": AnyUrl("resource://greeting"),
        "annotations": Annotations(audience=["user"], priority=0.5).model_dump(),
    }
    assert records["logo"]["metadata"]["annotations"] is None


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("greeting", Part.from_text(text="hello from the server")),
        ("logo", Part.from_bytes(data=LOGO_BYTES, mime_type="image/png")),
        # Two contents: only the first counts.
        ("pair", Part.from_text(text="first part")),
        # Read as application/octet-stream; the type it was listed with wins.
        ("relabelled", Part.from_bytes(data=LOGO_BYTES, mime_type="image/png")),
    ],
)
async def test_read_content_returns_the_first_content_as_part(stdio_server, name, expected):
    record = (await listed(stdio_server))[name]

    part = await record["read_content"]()

    assert isinstance(part, Part)
    assert part == expected


async def test_every_read_is_one_whole_session_asking_with_the_uri_object(stdio_server, spy):
    item = resource("resource://greeting", name="greeting")
    record = await GoogleADKMCPClient({"test": stdio_server})._process_resource(item, MCPConfiguration(**stdio_server))

    first = await record["read_content"]()
    second = await record["read_content"]()

    assert first == second == Part.from_text(text="hello from the server")
    assert [event[:2] for event in spy.events] == [
        ("open", 1), ("initialize", 1), ("read_resource", 1), ("close", 1),
        ("open", 2), ("initialize", 2), ("read_resource", 2), ("close", 2),
    ]
    assert all(event[2] is item.uri for event in spy.events if event[0] == "read_resource")


async def test_read_content_over_http_transports(http_server):
    part = await (await listed(http_server))["logo"]["read_content"]()

    assert part == Part.from_bytes(data=LOGO_BYTES, mime_type="image/png")


# A real server can only answer with well-formed text or blob contents; the reads below
# need answers no MCP server sends, so a scripted session gives them.
@pytest.fixture
def scripted_read(monkeypatch):
    answers = {}
    closed = []

    class Session:
        async def initialize(self):
            return None

        async def read_resource(self, uri):
            return pytypes.SimpleNamespace(contents=answers["contents"])

    @contextlib.asynccontextmanager
    async def create_session(config):
        try:
            yield Session()
        finally:
            closed.append(config)

    monkeypatch.setattr(client_module, "create_session", create_session)

    async def read(contents, mime_type="image/png"):
        answers["contents"] = contents
        item = resource("file:///data/item.bin", mime_type=mime_type)
        record = await GoogleADKMCPClient({})._process_resource(item, UNREACHABLE)
        return await record["read_content"]()

    read.closed = closed
    return read


@pytest.mark.parametrize(
    ("contents", "error", "message"),
    [
        ([pytypes.SimpleNamespace(uri="file:///data/item.bin")], ValueError,
         "Unsupported content type for URI file:///data/item.bin"),
        ([], IndexError, None),
        ([BlobResourceContents(uri="file:///data/item.bin", blob="not base64!")], binascii.Error, None),
    ],
    ids=["other-kind", "no-contents", "bad-base64"],
)
async def test_unreadable_answers_raise_after_the_session_closed(scripted_read, contents, error, message):
    with pytest.raises(error) as raised:
        await scripted_read(contents)

    if message is not None:
        assert str(raised.value) == message
    assert scripted_read.closed == [UNREACHABLE]


async def test_text_content_ignores_the_listed_mime_type(scripted_read):
    contents = [TextResourceContents(uri="file:///data/item.bin", text="plain words", mimeType="text/markdown")]

    assert await scripted_read(contents, mime_type="image/png") == Part.from_text(text="plain words")
