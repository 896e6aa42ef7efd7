"""The client agents that delegate to an A2A weather server: each registers the
discovered card as a tool of its own model, which calls it, and writes the
remote agent's answer as its own."""

import contextlib
import subprocess
import sys

import pytest

from bounds import scaled
import harness as h
from fixed_ports import fixed_ports

QUERY = "What is the weather in Jakarta?"
REMOTE_ANSWER = "Jakarta: 32°C, Partly cloudy with high humidity"
LOCAL_ANSWER = f"Assistant says: {REMOTE_ANSWER}"
DELEGATE = {"query": "Weather in Jakarta?"}

# Graph client agents on port 8001: module, whether it logs (else prints).
GRAPH_CLIENTS = [
    ("hello_world_a2a_langgraph_client_agent", True),
    ("hello_world_a2a_langchain_client_agent", False),
    ("hello_world_a2a_langgraph_client_agent_lm_invoker", False),
]


def delegated_turn():
    """The local model calls the remote agent's tool; the served agent calls its
    weather tool and answers; the local model answers from the remote answer."""
    return [h.call_first_tool(DELEGATE),
            h.tool_call("weather_tool", {"city": "Jakarta"}), h.answer_from_tool("Jakarta: {result}"),
            h.answer_from_tool("Assistant says: {result}")]


def own_lines(run, logs):
    if logs:
        assert run.stdout == ""
        return [m for m in h.log_messages(run.stderr) if m.startswith(("Processing Query", "Assistant Agent"))]
    return run.stdout.splitlines()


@pytest.mark.parametrize(("server", "tool", "card_name", "description"), [
    ("hello_world_a2a_langgraph_server", "WeatherAgent", "WeatherAgent",
     "A weather agent that provides weather information for cities."),
    ("hello_world_a2a_langchain_server", "Weather_Agent_LangChain", "Weather Agent LangChain",
     "A weather agent that provides weather information for cities"),
])
def test_graph_client_agents_delegate_to_the_weather_server(openai_server, server, tool, card_name, description):
    with fixed_ports(8001), h.serve_module(server, 8001, openai=openai_server):
        for client, logs in GRAPH_CLIENTS:
            openai_server.requests.clear()
            openai_server.script(*delegated_turn())
            run = h.run_example(client, openai=openai_server)
            assert run.returncode == 0, run.stderr
            expected = ([f"Processing Query: {QUERY}", f"Assistant Agent Response: {LOCAL_ANSWER}"]
                        if logs else [LOCAL_ANSWER])
            assert own_lines(run, logs) == expected, client
            first = openai_server.requests[0]
            assert first["tools"] == [{"type": "function", "function": {
                "name": tool,
                "description": f"Communicate with external agent '{card_name}'. Use this when you need to: "
                               f"{description}",
                "parameters": first["tools"][0]["function"]["parameters"]}}]
            assert openai_server.exhausted == 0


def test_google_adk_client_agent_delegates_to_the_adk_weather_server():
    server_turn = [h.adk_call("get_weather", {"location": "Jakarta"}), REMOTE_ANSWER]
    client_turn = [h.adk_call_first_tool(DELEGATE), h.adk_answer_from_tool("Assistant says: {result}")]
    with fixed_ports(8002), h.serve_module("hello_world_a2a_google_adk_server", 8002, adk=server_turn):
        run = h.run_example("hello_world_a2a_google_adk_client_agent", adk=client_turn)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    lines = own_lines(run, True)
    assert lines[0] == f"Processing Query: {QUERY}"
    assert lines[1].startswith("Assistant Agent Response: Assistant says: ")
    assert REMOTE_ANSWER in lines[1]
    assert len(lines) == 2
    assert "GoogleADKWeatherAgent" in run.adk_requests[0]["tools"]
    assert REMOTE_ANSWER in str(run.adk_requests[1]["function_responses"])


LOCAL_ONLY = "I have no weather data, but Jakarta is usually hot and humid."
NOTHING_TO_REGISTER = "No A2A agents to register"


@pytest.mark.parametrize(("client", "port", "logs", "agent_name", "neighbour"), [
    ("hello_world_a2a_langgraph_client_agent", 8001, True, "AssistantAgent", None),
    ("hello_world_a2a_langchain_client_agent", 8001, False, "AssistantAgentLangChain", None),
    ("hello_world_a2a_langgraph_client_agent_lm_invoker", 8001, False, "AssistantAgentLangChain", None),
    ("hello_world_a2a_google_adk_client_agent", 8002, True, None, None),
    # The Google ADK client looks only at its own port, whatever serves the other.
    ("hello_world_a2a_google_adk_client_agent", 8002, True, None, ("hello_world_a2a_langgraph_server", 8001)),
])
def test_client_agent_without_its_server_answers_on_its_own_model(openai_server, client, port, logs, agent_name,
                                                                   neighbour):
    """No card: registration has nothing to register, the local model answers
    once without tools, and the program writes that answer and ends normally."""
    adk = agent_name is None
    openai_server.script(h.answer(LOCAL_ONLY))
    with contextlib.ExitStack() as stack:
        stack.enter_context(fixed_ports(port, *([neighbour[1]] if neighbour else [])))
        if neighbour:
            stack.enter_context(h.serve_module(*neighbour, openai=openai_server))
        run = h.run_example(client, openai=openai_server, adk=[LOCAL_ONLY] if adk else None, timeout=120)
    assert run.returncode == 0, run.stderr
    registration = NOTHING_TO_REGISTER if adk else f"Agent '{agent_name}': {NOTHING_TO_REGISTER}"
    assert registration in h.log_messages(run.stderr)
    expected = [f"Processing Query: {QUERY}", f"Assistant Agent Response: {LOCAL_ONLY}"] if logs else [LOCAL_ONLY]
    assert own_lines(run, logs) == expected
    requests = run.adk_requests if adk else openai_server.requests
    assert len(requests) == 1
    assert not requests[0].get("tools")


def test_importing_a_client_agent_runs_nothing():
    code = ("import vesk_agents.examples.hello_world_a2a_langgraph_client_agent_lm_invoker as p, "
            "vesk_agents.examples.hello_world_a2a_langgraph_client_agent as g; "
            "print(hasattr(p, 'assistant_agent'), g.main.__doc__)")
    run = subprocess.run([sys.executable, "-c", code], env=h.program_env(), capture_output=True, text=True,
                         timeout=scaled(120))
    assert run.returncode == 0, run.stderr
    assert run.stdout == "False Main function demonstrating the General Assistant agent with A2A capabilities.\n"
