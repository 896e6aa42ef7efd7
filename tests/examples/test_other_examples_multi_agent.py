"""The local multi-agent programs: a coordinator of each agent kind delegating to
a weather and a math sub-agent in one process."""

import subprocess
import sys

import pytest

import harness as h

TWO_PART_QUERY = "What is the weather in Tokyo and what is 5 + 7?"
ANSWER = "Tokyo is sunny and 5 + 7 is 12."


def delegate_to(fragment, query):
    """A call of the coordinator's delegation tool whose name holds `fragment`."""

    def reply(request):
        name = next(n for n in h.offered_tools(request) if fragment in n.lower())
        return h.tool_call(name, {"query": query})

    return reply


def graph_script():
    # Coordinator -> weather agent (tool, answer) -> math agent (tool, answer) -> coordinator.
    return [
        delegate_to("weather", "What is the weather in Tokyo?"),
        h.tool_call("weather_tool", {"city": "tokyo"}),
        h.answer_from_tool("Weather: {result}"),
        delegate_to("math", "What is 5 + 7?"),
        h.tool_call("add_numbers", {"a": 5, "b": 7}),
        h.answer_from_tool("The sum is {result}."),
        h.answer(ANSWER),
    ]


GRAPH_PROGRAMS = [
    ("hello_world_multi_agent_langchain", ["Response: " + ANSWER], "gpt-4.1"),
    ("hello_world_multi_agent_langgraph",
     ["--- Agents Initialized ---", "", f"--- Running query: {TWO_PART_QUERY} ---", "Response: " + ANSWER], "gpt-4.1"),
    ("hello_world_multi_agent_langgraph_lm_invoker",
     ["--- Agents Initialized ---", "", f"--- Running query: {TWO_PART_QUERY} ---", "Response: " + ANSWER], "gpt-4o"),
]


@pytest.mark.parametrize(("program", "lines", "model"), GRAPH_PROGRAMS, ids=[p[0] for p in GRAPH_PROGRAMS])
def test_graph_coordinator_delegates_to_both_sub_agents(openai_server, run_example, program, lines, model):
    openai_server.script(*graph_script())
    run = run_example(program)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == lines
    requests = openai_server.requests
    assert {r["model"] for r in requests} == {model}
    # The coordinator offers its two sub-agents, weather first, and no tool of its own.
    coordinator_tools = h.offered_tools(requests[0])
    assert len(coordinator_tools) == 2 and "weather" in coordinator_tools[0].lower()
    assert "math" in coordinator_tools[1].lower()
    weather = h.tool_results(requests[2])
    assert len(weather) == 1 and not weather[0].startswith("Weather data not available")
    assert h.tool_results(requests[5]) == ["12"]
    # The coordinator got both sub-agents' answers back, each under its agent's name.
    returned = h.tool_results(requests[-1])
    assert [r.split("] ", 1)[1] for r in returned] == [f"Weather: {weather[0]}", "The sum is 12."]
    assert "Weather" in returned[0].split("]")[0] and "Math" in returned[1].split("]")[0]


def test_graph_coordinator_failure_ends_the_program(openai_server, run_example):
    openai_server.script(h.failure(401, "invalid api key"))
    run = run_example("hello_world_multi_agent_langgraph")
    assert run.returncode != 0
    assert run.stdout.splitlines() == ["--- Agents Initialized ---", "", f"--- Running query: {TWO_PART_QUERY} ---"]
    assert "invalid api key" in run.stderr


def test_model_id_program_takes_dotenv_values_over_the_environment(openai_server, tmp_path):
    # The environment points at a closed port; only the .env value reaches the scripted server.
    (tmp_path / ".env").write_text(f"OPENAI_BASE_URL={openai_server.base_url}\n")
    openai_server.script(h.answer(ANSWER))
    run = h.run_example("hello_world_multi_agent_langgraph_lm_invoker", openai=openai_server, cwd=tmp_path,
                        env={"OPENAI_BASE_URL": "http://127.0.0.1:9/v1"})
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "Response: " + ANSWER


ADK_SCRIPT = [
    h.adk_call("transfer_to_agent", {"agent_name": "WeatherAgent"}),
    h.adk_call("get_weather", {"location": "Tokyo"}),
    "It is sunny in Tokyo.",
    h.adk_call("transfer_to_agent", {"agent_name": "MathAgent"}),
    h.adk_call("sum_numbers", {"a": 5, "b": 7}),
    "5 + 7 = 12.",
]


def test_adk_coordinator_answers_two_queries_through_its_sub_agents(run_example):
    run = run_example("hello_world_multi_agent_adk", adk=ADK_SCRIPT)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "",
        "--- Running query 1: What is the weather in Tokyo? ---",
        "Weather Response: It is sunny in Tokyo.",
        "",
        "--- Running query 2: What is 5 + 7? ---",
        "Tool executed: sum_numbers(5, 7)",
        "Math Response: 5 + 7 = 12.",
    ]
    assert run.adk_requests[2]["function_responses"][-1]["response"]["location"] == "Tokyo"


def test_adk_failed_first_query_still_runs_the_second(run_example):
    run = run_example("hello_world_multi_agent_adk", adk=[h.adk_error("quota exceeded"), "12."])
    assert run.returncode == 1
    assert run.stdout.splitlines() == [
        "",
        "--- Running query 1: What is the weather in Tokyo? ---",
        "Weather Response: Error in agent execution: quota exceeded",
        "",
        "--- Running query 2: What is 5 + 7? ---",
        "Math Response: 12.",
    ]


@pytest.mark.parametrize("program", [p[0] for p in GRAPH_PROGRAMS] + ["hello_world_multi_agent_adk"])
def test_loading_a_program_prints_nothing_and_builds_no_agent(program):
    code = (
        f"import asyncio, vesk_agents.examples.{program} as m\n"
        "print(repr(m.__dict__.get('main') or m.multi_agent_example), end='')\n"
        "import nest_asyncio; print(' patched' if hasattr(asyncio, '_nest_patched') else '', end='')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], env=h.program_env(), capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert "function" in out.stdout and "\n" not in out.stdout
    assert out.stdout.endswith(" patched") == (program == "hello_world_multi_agent_adk")
