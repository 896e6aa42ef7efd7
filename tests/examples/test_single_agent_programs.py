"""The basic single-agent programs, run as users run them: ADK agents and graph
agents (on a chat model or a model id), single answers and streams."""

import asyncio
import contextlib
import io
import subprocess
import sys

import pytest

from bounds import scaled
import harness as h

SUM_QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more."
# The model adds step by step: three tool calls, then the answer.
ADD_CALLS = [("add_numbers", {"a": 23, "b": 47}), ("add_numbers", {"a": 70, "b": 10}), ("add_numbers", {"a": 80, "b": 5})]


def openai_sum_script(answer_text="The total is 85."):
    return [*(h.tool_call(name, args) for name, args in ADD_CALLS), h.answer(answer_text)]


def test_google_adk_prints_the_tool_trace_and_the_answer(run_example):
    run = run_example("hello_world_google_adk", adk=[
        h.adk_call("sum_numbers", {"a": 23, "b": 47}),
        h.adk_call("sum_numbers", {"a": 70, "b": 10}),
        h.adk_call("sum_numbers", {"a": 80, "b": 5}),
        "The total is 85.",
    ])
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "--- Agent: GoogleADKCalculator ---",
        f"Query: {SUM_QUERY}",
        "",
        "Running arun...",
        "Tool executed: sum_numbers(23, 47)",
        "Tool executed: sum_numbers(70, 10)",
        "Tool executed: sum_numbers(80, 5)",
        "[arun] Final Response: The total is 85.",
        "--- End of Google ADK Example ---",
    ]
    assert run.adk_requests[-1]["function_responses"][-1]["response"] == {"result": 85}


def test_google_adk_failed_run_keeps_its_lines_and_fails(run_example):
    run = run_example("hello_world_google_adk", adk=[h.adk_error("model unavailable")])
    assert run.returncode == 1
    assert run.stdout.splitlines()[-2:] == [
        "[arun] Final Response: Error in agent execution: model unavailable",
        "--- End of Google ADK Example ---",
    ]


@pytest.mark.parametrize(
    ("replies", "chunks", "status"),
    [
        ([h.adk_call("add_numbers", {"a": 23, "b": 47}), "The sum is 85."], "The sum is 85.", 0),
        ([h.adk_error("quota exceeded")], "Error in streaming: quota exceeded", 1),
    ],
    ids=["answer", "failure"],
)
def test_google_adk_stream(run_example, replies, chunks, status):
    run = run_example("hello_world_google_adk_stream", adk=replies)
    assert run.returncode == status, run.stderr
    assert run.stdout == (
        "--- Agent: GoogleADKStreamingCalculator ---\n"
        f"Query: {SUM_QUERY}\n\nRunning arun_stream...\nStreaming response:\n"
        f"{chunks}\n--- End of Google ADK Streaming Example ---\n"
    )


def test_langchain_answers_with_the_chat_model(openai_server, run_example):
    openai_server.script(*openai_sum_script())
    run = run_example("hello_world_langchain")
    assert run.returncode == 0, run.stderr
    assert run.stdout == "The total is 85.\n"
    assert [h.tool_results(r)[-1:] for r in openai_server.requests[1:]] == [["70"], ["80"], ["85"]]
    assert openai_server.requests[0]["model"] == "gpt-4.1"
    assert openai_server.requests[0]["temperature"] == 0


def test_langchain_failed_run_prints_nothing_and_fails(openai_server, run_example):
    openai_server.script(h.failure(400, "model gone"))
    run = run_example("hello_world_langchain")
    assert (run.returncode, run.stdout) == (1, "")
    assert "Agent 'LangChainArithmeticAgent': Graph execution failed: " in run.stderr


def test_langchain_lm_invoker_runs_synchronously_on_the_model_id(openai_server, run_example):
    openai_server.script(h.tool_call("weather_tool", {"city": "Tokyo"}), h.answer_from_tool("Tokyo: {result}"))
    run = run_example("hello_world_langchain_lm_invoker")
    assert run.returncode == 0, run.stderr
    assert run.stdout == "Tokyo: 25°C, Clear skies\n"
    assert openai_server.requests[0]["model"] == "gpt-4o"
    assert h.offered_tools(openai_server.requests[0]) == ["weather_tool"]


@pytest.mark.parametrize("program", ["hello_world_langchain_stream", "hello_world_langgraph_stream_lm_invoker"])
def test_text_streams_show_only_the_model_text(openai_server, run_example, program):
    openai_server.script(*openai_sum_script("The total is 85."))
    run = run_example(program)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "The total is 85."


@pytest.mark.parametrize(
    ("program", "error"),
    [
        # The chat-model stream ends with its failure record, shown on standard error.
        ("hello_world_langchain_stream", "Streaming failed: "),
        # The invoker's stream lets the failed run's own error out.
        ("hello_world_langgraph_stream_lm_invoker", "Agent 'LangChainStreamingCalculator': Graph execution failed: "),
        ("hello_world_langchain_stream_lm_invoker", "Agent 'LangChainStreamingCalculator': Graph execution failed: "),
    ],
)
def test_text_stream_failure_shows_on_standard_error(openai_server, run_example, program, error):
    openai_server.script(h.failure(400, "model gone"))
    run = run_example(program)
    assert (run.returncode, run.stdout) == (1, "")
    assert error in run.stderr and "model gone" in run.stderr


def test_langchain_stream_lm_invoker_streams_on_the_model_id(openai_server, run_example):
    openai_server.script(*openai_sum_script())
    run = run_example("hello_world_langchain_stream_lm_invoker")
    assert (run.returncode, run.stdout) == (0, "The total is 85."), run.stderr
    assert openai_server.requests[0]["model"] == "gpt-4o" and openai_server.requests[0]["stream"]


def test_langgraph_prints_banner_and_answer(openai_server, run_example):
    openai_server.script(*openai_sum_script())
    run = run_example("hello_world_langgraph")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "--- Agent: LangGraphArithmeticAgent ---",
        f"Query: {SUM_QUERY}",
        "",
        "Running arun...",
        "[arun] Final Response: The total is 85.",
        "--- End of LangGraph Example ---",
    ]


def test_langgraph_example_prints_through_the_current_standard_output(openai_server, monkeypatch):
    # The telemetry web example awaits it with standard output redirected.
    monkeypatch.setenv("OPENAI_BASE_URL", openai_server.base_url)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-dummy")
    from vesk_agents.examples.hello_world_langgraph import langgraph_example

    openai_server.script(h.answer("85"))
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        asyncio.run(langgraph_example())
    assert captured.getvalue().splitlines()[-2:] == ["[arun] Final Response: 85", "--- End of LangGraph Example ---"]


@pytest.mark.parametrize(
    ("script", "text", "status"),
    [(openai_sum_script("The total is 85."), "The total is 85.", 0), ([h.failure(400, "model gone")], "", 1)],
    ids=["answer", "failure"],
)
def test_langgraph_stream(openai_server, run_example, script, text, status):
    openai_server.script(*script)
    run = run_example("hello_world_langgraph_stream")
    assert run.returncode == status, run.stderr
    assert run.stdout == (
        f"--- Agent: LangGraphArithmeticStreamAgent ---\nQuery: {SUM_QUERY}\n\nRunning arun_stream...\n"
        f"{text}\n\n--- End of LangGraph Stream Example ---\n"
    )


PROGRAMS = [
    "hello_world_google_adk",
    "hello_world_google_adk_stream",
    "hello_world_langchain",
    "hello_world_langchain_lm_invoker",
    "hello_world_langchain_stream",
    "hello_world_langchain_stream_lm_invoker",
    "hello_world_langgraph",
    "hello_world_langgraph_stream",
    "hello_world_langgraph_stream_lm_invoker",
]


def test_importing_a_program_runs_nothing_but_the_env_loading(tmp_path):
    # The two model-id stream programs load .env from the working directory on
    # import, replacing variables already set.
    (tmp_path / ".env").write_text("EXAMPLE_SETTING=from-dotenv\n")
    code = "; ".join(f"import vesk_agents.examples.{name}" for name in PROGRAMS)
    code += "; import os; print(os.environ['EXAMPLE_SETTING'], end='')"
    done = subprocess.run(
        [sys.executable, "-c", code],
        env=h.program_env(extra={"EXAMPLE_SETTING": "from-environment"}),
        cwd=tmp_path, capture_output=True, text=True, timeout=scaled(180),
    )
    assert (done.returncode, done.stdout) == (0, "from-dotenv"), done.stderr
