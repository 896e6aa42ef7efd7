"""The A2A example servers whose tools hand the client artifacts, references or
a streamed inner run, each run as `python -m ...` on its port with the client
that talks to it as a second process."""

import ast
import base64
import json
import re
import urllib.request

import pytest

from bounds import scaled
import harness as h
from fixed_ports import fixed_ports

HELP = {
    "hello_world_a2a_langgraph_artifact_server": "Runs the LangGraph Weather A2A server.",
    "hello_world_a2a_langchain_reference_server": "Runs the LangChain Weather A2A server.",
    "hello_world_a2a_langgraph_server_tool_streaming": "Runs the LangGraph Agent Wrapper A2A server.",
}


@pytest.mark.parametrize("module", sorted(HELP))
def test_help_prints_the_command_text_and_options(module):
    h.run_server_help(module, HELP[module])


@pytest.mark.parametrize(("module", "name", "skills", "tags"), [
    ("hello_world_a2a_langgraph_artifact_server", "ArtifactAgent",
     ["Table Generation", "Image Generation"], ["artifacts", "files", "generation"]),
    ("hello_world_a2a_langchain_reference_server", "Google Search Tool and Time Tool Server",
     ["Time Lookup", "Mock Google Search"], ["time", "google serper"]),
    ("hello_world_a2a_langgraph_server_tool_streaming", "TimeWeatherAgentLangGraph",
     ["Time Information", "Weather Information", "Time and Weather Combined"], ["time", "weather", "assistant"]),
])
def test_port_option_moves_the_start_line_and_the_card(module, name, skills, tags):
    with fixed_ports(9001), h.serve_module(module, 9001, ["--port", "9001"]) as server:
        with urllib.request.urlopen("http://127.0.0.1:9001/.well-known/agent.json", timeout=scaled(10)) as response:
            card = json.load(response)
        messages = h.log_messages(server.log())
    assert (card["name"], card["url"], card["capabilities"]["streaming"]) == (name, "http://localhost:9001", True)
    assert [s["name"] for s in card["skills"]] == skills
    assert card.get("tags", tags) == tags
    assert messages.index(f"Starting {name} on http://localhost:9001") < messages.index(
        "A2A application configured. Starting Uvicorn server...")


# ---------------------------------------------------------------- artifacts

TABLE_AND_IMAGE = h.tool_calls(("table_generator", {"rows": 5}), ("image_generator", {}))


def artifact_reports(stdout):
    """Name, type and the data line ("" when there is none) of every artifact report, in order."""
    return re.findall(r"^Name: (.*)\nType: (.*)\n((?:CSV Preview|Image size|File data|Could not).*)?", stdout, re.M)


def png_size(stdout):
    """The decoded size of the PNG data in the printed result."""
    data = re.search(r"'mime_type': 'image/png'.*?'file_data': '([A-Za-z0-9+/=]+)'", stdout).group(1)
    return len(base64.b64decode(data))


def test_artifact_client_reports_the_table_and_the_image(openai_server):
    with fixed_ports(8999), h.serve_module("hello_world_a2a_langgraph_artifact_server", 8999,
                                           openai=openai_server):
        openai_server.script(TABLE_AND_IMAGE, h.answer("Here are your table and image."))
        run = h.run_example("hello_world_a2a_langgraph_artifact_client", openai=openai_server)
        assert run.returncode == 0, run.stderr
        assert run.stdout.startswith("Result: {'status': 'success'")
        assert "\n\n--- 2 Artifacts Received ---\n" in run.stdout
        assert run.stdout.endswith("---\n--- End Artifacts ---\n\n")
        # The CSV record reaches the client as a text artifact (readable text,
        # no file data), the PNG as file data that the client decodes.
        csv, image = artifact_reports(run.stdout)
        assert csv == ("sample_data.csv", "None", "")
        assert image[:2] == ("generated_image.png", "image/png")
        assert re.fullmatch(r"Image size: [1-9]\d* bytes", image[2])
        assert f"Image size: {png_size(run.stdout)} bytes" == image[2]

        openai_server.script(TABLE_AND_IMAGE, h.answer("Here are your table and image."))
        run = h.run_example("hello_world_a2a_langgraph_artifact_client_streaming", openai=openai_server)
    assert run.returncode == 0, run.stderr
    # Each artifact arrives in its own chunk, and the final answer carries both
    # under one closing line.
    assert run.stdout.count("\n--- Artifact Received ---\n") == 4
    assert run.stdout.count("--- End Artifact ---\n\n") == 3
    final = run.stdout[run.stdout.index("Here are your table and image.\n"):]
    assert [r[:2] for r in artifact_reports(final)] == [
        ("sample_data.csv", "None"), ("generated_image.png", "image/png")]
    assert final.endswith("Image size: 1842 bytes\n--- End Artifact ---\n\n".replace("1842", image[2].split()[2]))


@pytest.mark.parametrize("client", ["hello_world_a2a_langgraph_artifact_client",
                                    "hello_world_a2a_langgraph_artifact_client_streaming"])
def test_artifact_client_without_a_server_names_the_address_and_fails(client):
    h.run_client_without_server(client, 8999)


# ---------------------------------------------------------------- references

REFERENCE_QUERY = "Search for information about NeoAI and what's the current time?"


def test_reference_client_prints_the_card_and_every_chunk_with_its_references(openai_server):
    with fixed_ports(8001), h.serve_module("hello_world_a2a_langchain_reference_server", 8001,
                                           openai=openai_server):
        openai_server.script(h.tool_calls(("google_serper", {"query": "NeoAI"}), ("time_tool", {})),
                             h.answer("NeoAI is an AI company; it is now noon."))
        run = h.run_example("hello_world_a2a_langchain_reference_client_streaming", openai=openai_server)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(
        "Discovered agent: Google Search Tool and Time Tool Server\n"
        "Description: A server that provides time and mock google search information\n"
        "Skills: ['Time Lookup', 'Mock Google Search']\n"
        f"\n{'=' * 60}\nQuery: {REFERENCE_QUERY}\n{'=' * 60}\n{'-' * 50}\n{{")
    assert run.stdout.endswith(f"}}\n{'-' * 50}\n")
    chunks = run.stdout.split(f"{'-' * 50}\n")[1::2]
    chunk_values = [ast.literal_eval(c) for c in chunks]
    assert all(run.stdout.count(c) for c in chunks)
    final = chunk_values[-1]
    assert final["content"] == "NeoAI is an AI company; it is now noon."
    # The pretty-printer lays keys out sorted, one space of indentation.
    assert chunks[-1].startswith("{'artifacts'") and "\n " in chunks[-1]
    references = final["metadata"]["references"]
    search = [r["metadata"] for r in references if "link" in r["metadata"]]
    assert [(m["file_id"], m["section_type"]) for m in search] == [("0", "organic"), ("1", "organic"), ("2", "news")]
    [time_reference] = [r for r in references if r["metadata"].get("tool_name") == "time_tool"]
    assert re.fullmatch(r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d", time_reference["content"])


# ---------------------------------------------------------------- tool streaming

TOOL_STREAMING_TASK = "what time is it and what is the weather in jakarta?"


def test_tool_streaming_client_lists_the_card_and_prints_the_inner_tool_events(openai_server):
    inner_queries = []

    def inner_weather_call(request):
        inner_queries.append(request["messages"][-1]["content"])
        return h.tool_call("weather_tool", {"city": "Jakarta"})

    with fixed_ports(8003), h.serve_module("hello_world_a2a_langgraph_server_tool_streaming", 8003,
                                           openai=openai_server):
        openai_server.script(h.tool_call("langgraph_streaming_tool", {"query": "weather in Jakarta"}),
                             inner_weather_call, h.answer_from_tool("Inner: {result}"),
                             h.answer_from_tool("Outer: {result}"))
        run = h.run_example("hello_world_a2a_langgraph_client_streaming_tool_streaming", openai=openai_server)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(
        f"🚀 Starting Time & Weather Agent Client Demo\n{'=' * 60}\n"
        "🔍 Discovering available time & weather agents...\n"
        "✅ Found 1 time & weather agent(s)\n"
        "   1. TimeWeatherAgentLangGraph: A time and weather agent that can provide current time information "
        "and weather data for specific cities\n"
        "      Skills: Time Information, Weather Information, Time and Weather Combined\n"
        f"📝 Task: {TOOL_STREAMING_TASK}\n{'-' * 40}\n")
    assert run.stdout.endswith(f"\n\n{'=' * 60}\n\n🎉 Time & Weather agent task finished!\n")
    assert inner_queries == ["[Time format: %d-%m-%Y %H:%M:%S] weather in Jakarta"]
    chunks = [ast.literal_eval(c) for c in
              run.stdout.split(f"{'-' * 40}\n")[1:-1] + [run.stdout.split(f"{'-' * 40}\n")[-1].split("\n\n=")[0]]]
    # The inner agent's weather call streams out while the outer tool runs.
    assert any("weather_tool" in str(c.get("content")) or "weather_tool" in str(c.get("metadata"))
               for c in chunks[:-1])
    assert chunks[-1]["content"].startswith("Outer: Inner: ")


# ---------------------------------------------------------------- no server


@pytest.mark.parametrize(("client", "lines"), [
    ("hello_world_a2a_langchain_reference_client_streaming",
     "No agents discovered. Make sure the reference server is running on http://localhost:8001\n"),
    ("hello_world_a2a_langgraph_client_streaming_tool_streaming",
     f"🚀 Starting Time & Weather Agent Client Demo\n{'=' * 60}\n"
     "🔍 Discovering available time & weather agents...\n"
     "❌ No time & weather agents found!\n"
     "   Make sure the agent server is running on http://localhost:8003\n"),
])
def test_streaming_client_without_a_server_prints_its_hint_and_fails(client, lines):
    port = 8001 if "reference" in client else 8003
    with fixed_ports(port):
        run = h.run_example(client, timeout=120)
    assert run.returncode == 1
    assert run.stdout == lines
