"""The A2A weather servers and the clients that put one question to them, run
as users run them: each server as `python -m ...` on its own port, each client
as a second process that discovers its card and sends, streams or delegates."""

import json
import subprocess
import sys
import urllib.request

import pytest

from bounds import scaled
import harness as h
from fixed_ports import fixed_ports

QUERY = "What is the weather in Jakarta?"
JAKARTA = "32°C, Partly cloudy with high humidity"
ANSWER = f"Jakarta: {JAKARTA}"

# The graph-agent weather servers on port 8001: module, agent name, card description.
GRAPH_SERVERS = [
    ("hello_world_a2a_langgraph_server", "WeatherAgent",
     "A weather agent that provides weather information for cities."),
    ("hello_world_a2a_langgraph_server_lm_invoker", "WeatherAgentLangChain",
     "A weather agent that provides weather information for cities"),
    ("hello_world_a2a_langchain_server", "Weather Agent LangChain",
     "A weather agent that provides weather information for cities"),
    ("hello_world_a2a_langchain_server_lm_invoker", "WeatherAgentLangChain",
     "A weather agent that provides weather information for cities"),
]
ADK_SERVER = ("hello_world_a2a_google_adk_server", "GoogleADKWeatherAgent",
              "A weather agent based on Google ADK that provides weather information for cities.")
HELP = {
    "hello_world_a2a_langgraph_server": "Runs the LangGraph Weather A2A server.",
    "hello_world_a2a_langgraph_server_lm_invoker": "Runs the LangChain Weather A2A server.",
    "hello_world_a2a_langchain_server": "Runs the LangChain Weather A2A server.",
    "hello_world_a2a_langchain_server_lm_invoker": "Runs the LangChain Weather A2A server.",
    "hello_world_a2a_google_adk_server": "Runs the Google ADK Weather A2A server.",
}


def card_at(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/.well-known/agent.json", timeout=scaled(10)) as response:
        return json.load(response)


def graph_weather_turn():
    """The served graph agent's two model calls: the weather tool, then the answer."""
    return [h.tool_call("weather_tool", {"city": "Jakarta"}), h.answer_from_tool("Jakarta: {result}")]


ADK_WEATHER_TURN = [h.adk_call("get_weather", {"location": "Jakarta"}),
                    f"Jakarta: {JAKARTA}"]


@pytest.mark.parametrize("module", sorted(HELP))
def test_help_prints_the_command_text_and_options(module):
    run = h.run_server_help(module, HELP[module])
    assert "Starting " not in run.stderr


def test_a_port_that_is_not_a_number_is_refused_before_any_log_line():
    run = subprocess.run([sys.executable, "-m", "vesk_agents.examples.hello_world_a2a_langgraph_server",
                          "--port", "eighty"], env=h.program_env(), capture_output=True, text=True, timeout=scaled(120))
    assert run.returncode == 2
    assert "'eighty' is not a valid integer" in run.stderr
    assert not any(m.startswith("Starting ") for m in h.log_messages(run.stderr))


@pytest.mark.parametrize(("module", "name", "description"), [*GRAPH_SERVERS, ADK_SERVER])
def test_port_option_moves_the_start_line_the_card_and_the_listener(module, name, description):
    with fixed_ports(9001), h.serve_module(module, 9001, ["--port", "9001"]) as server:
        card = card_at(9001)
        assert card["name"] == name
        assert card["description"] == description
        assert card["url"] == "http://localhost:9001"
        assert card["version"] == "1.0.0"
        assert card["capabilities"]["streaming"] is True
        assert card["skills"] == [{
            "id": "weather", "name": "Weather Lookup",
            "description": "Provides current weather information for cities.",
            "examples": ["What's the weather in Tokyo?", "Get weather for London"], "tags": ["weather"],
        }]
        messages = h.log_messages(server.log())
    assert messages.index(f"Starting {name} on http://localhost:9001") < messages.index(
        "A2A application configured. Starting Uvicorn server...")


def test_importing_a_server_starts_nothing_and_names_its_agent():
    code = ("import vesk_agents.examples.hello_world_a2a_langchain_server as s; "
            "print(s.SERVER_AGENT_NAME); print(s.main.name)")
    run = subprocess.run([sys.executable, "-c", code], env=h.program_env(), capture_output=True, text=True,
                         timeout=scaled(120))
    assert run.returncode == 0, run.stderr
    assert run.stdout == "Weather Agent LangChain\nmain\n"
    assert "Starting " not in run.stderr


def test_a_second_server_on_a_taken_port_fails_after_both_lines():
    with fixed_ports(8001), h.serve_module("hello_world_a2a_langgraph_server", 8001):
        run = h.run_example("hello_world_a2a_langchain_server", timeout=120)
    assert run.returncode != 0
    assert "A2A application configured. Starting Uvicorn server..." in h.log_messages(run.stderr)


# ---------------------------------------------------------------- single-message clients


def raw_response_record(messages):
    return next(m for m in messages if m.startswith("Raw response: "))


@pytest.mark.parametrize("server", [s[0] for s in GRAPH_SERVERS])
def test_graph_single_message_clients(openai_server, server):
    with fixed_ports(8001), h.serve_module(server, 8001, openai=openai_server):
        for client in ("hello_world_a2a_langchain_client", "hello_world_a2a_langchain_client_lm_invoker"):
            openai_server.script(*graph_weather_turn())
            run = h.run_example(client, openai=openai_server)
            assert run.returncode == 0, run.stderr
            assert run.stdout == f"{ANSWER}\n"
            assert not [m for m in h.log_messages(run.stderr) if m.startswith(("Processing", "Agent Response"))]

        openai_server.script(*graph_weather_turn())
        run = h.run_example("hello_world_a2a_langgraph_client", openai=openai_server)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    messages = h.log_messages(run.stderr)
    record = raw_response_record(messages)
    assert record.startswith('Raw response: \n\n{\n    "status": "success",\n')
    assert record.endswith("}")
    assert "\\u00b0C" in record  # the JSON text is pure ASCII
    assert json.loads(record.removeprefix("Raw response: "))["content"] == ANSWER
    assert messages.index(f"Processing Query: {QUERY}") < messages.index(record)
    assert messages[messages.index(record) + 1] == f"Agent Response: {ANSWER}"


def test_google_adk_single_message_client():
    with fixed_ports(8002), h.serve_module("hello_world_a2a_google_adk_server", 8002, adk=ADK_WEATHER_TURN):
        run = h.run_example("hello_world_a2a_google_adk_client")
    assert run.returncode == 0, run.stderr
    messages = h.log_messages(run.stderr)
    record = raw_response_record(messages)
    assert record.endswith("}Q")
    assert json.loads(record.removeprefix("Raw response: ")[:-1])["content"] == ANSWER
    assert messages[messages.index(record) + 1] == f"Agent Response: {ANSWER}"


@pytest.mark.parametrize(("client", "port", "logs_query"), [
    ("hello_world_a2a_langgraph_client", 8001, True),
    ("hello_world_a2a_langchain_client", 8001, False),
    ("hello_world_a2a_langchain_client_lm_invoker", 8001, False),
    ("hello_world_a2a_google_adk_client", 8002, True),
])
def test_single_message_client_without_a_server_names_the_address_and_fails(client, port, logs_query):
    run = h.run_client_without_server(client, port)
    assert (f"Processing Query: {QUERY}" in h.log_messages(run.stderr)) is logs_query


def test_single_message_client_reports_a_failed_task_and_fails(openai_server):
    with fixed_ports(8001), h.serve_module("hello_world_a2a_langgraph_server", 8001, openai=openai_server):
        openai_server.script(h.failure(400, "model refused"))
        run = h.run_example("hello_world_a2a_langchain_client", openai=openai_server)
    assert run.returncode == 1
    assert run.stdout.strip() != ""  # the failure text is printed as the answer


# ---------------------------------------------------------------- streaming clients


def test_graph_streaming_clients(openai_server):
    with fixed_ports(8001), h.serve_module("hello_world_a2a_langgraph_server", 8001, openai=openai_server):
        for client in ("hello_world_a2a_langchain_client_streaming",
                       "hello_world_a2a_langgraph_client_streaming_lm_invoker"):
            openai_server.script(*graph_weather_turn())
            run = h.run_example(client, openai=openai_server)
            assert run.returncode == 0, run.stderr
            lines = run.stdout.splitlines()
            assert "Processing with tools: weather_tool" in lines
            assert lines[-1] == ANSWER

        openai_server.script(*graph_weather_turn())
        run = h.run_example("hello_world_a2a_langgraph_client_streaming", openai=openai_server)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    messages = h.log_messages(run.stderr)
    assert "Event Working: Processing with tools: weather_tool" in messages
    assert messages.index(f"Processing Query: {QUERY}") < messages.index(f"Agent Response: {ANSWER}")


def test_google_adk_streaming_client():
    with fixed_ports(8002), h.serve_module("hello_world_a2a_google_adk_server", 8002, adk=ADK_WEATHER_TURN):
        run = h.run_example("hello_world_a2a_google_adk_client_streaming")
    assert run.returncode == 0, run.stderr
    assert f"Agent Response: {ANSWER}" in h.log_messages(run.stderr)


@pytest.mark.parametrize("client", ["hello_world_a2a_langchain_client_streaming",
                                    "hello_world_a2a_langgraph_client_streaming"])
def test_streaming_client_without_a_server_names_the_address_and_fails(client):
    h.run_client_without_server(client, 8001)
