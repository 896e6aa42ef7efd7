"""Mock search tool: its schema against Python source, the fixed response, the reference
rules (sections, file ids, skips, decoding), and references reaching a run's final response."""

import json
import logging

import pytest
from langchain_core.tools import BaseTool
from pydantic import BaseModel, Field, ValidationError
from scripted_models import ScriptedChatModel, tool_call_message
from vesk_core.schema import Chunk

from vesk_agents.examples.tools import serper_tool as st

LOGGER = "vesk_agents.examples.tools.serper_tool"


class GoogleSerperInput(BaseModel):
    """Input schema for the GoogleSerperTool."""

    query: str = Field(..., description="Search query")


class SourceTool(BaseTool):
    name: str = "google_serper"
    description: str = (
        "\n    Useful for searching the web using the Google Serper API (mocked).\n    Input should be a search query.\n    "
    )
    args_schema: type[BaseModel] = GoogleSerperInput

    def _run(self, query: str) -> str: ...


@pytest.fixture
def tool():
    return st.MockGoogleSerperTool()


def logged(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


def test_fields_and_schemas_match_python_source(tool):
    source = SourceTool()
    assert isinstance(tool, BaseTool) and tool.args_schema is st.GoogleSerperInput
    assert (tool.name, tool.description, tool.save_output_history) == (source.name, source.description, True)
    assert st.MockGoogleSerperTool.__doc__ == "Mock Tool to simulate Google Serper API results for testing."
    assert tool.tool_call_schema.model_json_schema() == source.tool_call_schema.model_json_schema()
    assert st.logger.name == LOGGER
    with pytest.raises(ValidationError):
        tool.invoke({})


def test_every_query_gives_the_same_response(tool):
    texts = {tool.invoke({"query": q}) for q in ["neoai", "   ", "anything else"]}
    assert len(texts) == 1
    text = texts.pop()
    assert text == json.dumps(json.loads(text))
    response = json.loads(text)
    assert list(response) == ["organic", "news"]
    assert [r["title"] for r in response["organic"] + response["news"]] == [
        "NeoAI - Artificial Intelligence Research", "Wikipedia - NeoAI", "NeoAI unveils new LLM model"]
    assert all(list(r) == ["title", "link", "snippet"] and r["link"] for r in response["organic"] + response["news"])


def test_references_of_its_own_output(tool):
    text = tool.invoke({"query": "q"})
    response = json.loads(text)
    for output in (text, response):
        chunks = tool._format_agent_reference(output)
        assert all(isinstance(c, Chunk) for c in chunks)
        results = response["organic"] + response["news"]
        assert [c.content for c in chunks] == [r["snippet"] for r in results]
        assert [c.metadata for c in chunks] == [
            {"source": r["title"], "section_type": section, "source_type": "website", "title": r["title"],
             "link": r["link"], "file_id": str(i)}
            for i, (section, r) in enumerate(zip(["organic", "organic", "news"], results))
        ]
        assert list(chunks[0].metadata) == ["source", "section_type", "source_type", "title", "link", "file_id"]


@pytest.mark.parametrize("output, errors", [("{}", 0), ("null", 0), ("[]", 0), ("a plain sentence", 1), ("", 1)])
def test_outputs_that_give_no_references(tool, caplog, output, errors):
    assert tool._format_agent_reference(output) == []
    assert logged(caplog, "ERROR") == [
        "Error: Unable to parse tool_output as JSON when formatting agent references."] * errors


def test_skipped_results_use_no_file_id(tool, caplog):
    response = {
        "organic": [
            {"title": "No link", "snippet": "s"},
            7,
            "text",
            {"title": "Title only", "link": "https://a.example"},
            {"title": "Empty snippet", "link": "https://b.example", "snippet": ""},
            {"link": "https://c.example"},
            {"link": "https://d.example", "snippet": "untitled"},
        ],
        "news": [{"title": "News", "link": "https://e.example", "snippet": "n"}],
        "extra": [{"title": "X", "link": "https://f.example", "snippet": "x", "title2": None}],
        "text_section": "abc",
    }
    chunks = tool._format_agent_reference(response)
    assert [(c.content, c.metadata["file_id"], c.metadata["section_type"]) for c in chunks] == [
        ("Title only", "0", "organic"), ("untitled", "1", "organic"), ("n", "2", "news"), ("x", "3", "extra")]
    assert (chunks[1].metadata["source"], chunks[1].metadata["title"]) == ("Untitled Source", "Untitled")
    assert logged(caplog, "WARNING") == [
        "Skipping item 0 from organic result: Missing link",
        "Skipping item 1 from organic result: Missing content",
        "Skipping item 1 from organic result: Missing content",
    ]


def test_a_result_the_chunk_rejects_is_logged_and_skipped(tool, caplog, monkeypatch):
    def picky_chunk(content, metadata):
        if content == "bad":
            raise ValueError("rejected")
        return Chunk(content=content, metadata=metadata)

    monkeypatch.setattr(st, "Chunk", picky_chunk)
    chunks = tool._format_agent_reference({"organic": [
        {"title": "A", "link": "https://a.example", "snippet": "bad"},
        {"title": "B", "link": "https://b.example", "snippet": "good"}]})
    assert [(c.content, c.metadata["file_id"]) for c in chunks] == [("good", "0")]
    assert logged(caplog, "ERROR") == ["Error processing organic result: rejected"]


@pytest.mark.parametrize("output, error", [("[1]", AttributeError), ('"text"', AttributeError),
                                           ({"organic": 5}, TypeError), ({"organic": None}, TypeError)])
def test_shapes_that_fail_reach_the_caller(tool, output, error):
    with pytest.raises(error):
        tool._format_agent_reference(output)


async def test_references_reach_the_final_response_and_can_be_switched_off():
    from vesk_agents.agent import LangGraphReactAgent

    async def final_references(tool):
        model = ScriptedChatModel(responses=[tool_call_message(("google_serper", {"query": "neoai"})), "Found it."])
        agent = LangGraphReactAgent(name="searcher", instruction="Search.", model=model, tools=[tool])
        events = [e async for e in agent.arun_a2a_stream("Who is NeoAI?")]
        assert events[-1]["is_final"] and events[-1]["content"] == "Found it."
        return events[-1]["references"]

    references = await final_references(st.MockGoogleSerperTool())
    assert [c.metadata["file_id"] for c in references] == ["0", "1", "2"]
    assert references[2].metadata["section_type"] == "news"
    assert not await final_references(st.MockGoogleSerperTool(save_output_history=False))
