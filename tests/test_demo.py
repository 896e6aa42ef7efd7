"""`make demo` (demo/a2a_demo.py) on both of its roads: the scripted model without
OPENAI_API_KEY, and ChatOpenAI with it (here at the scripted chat-completions server of
tests/examples/harness.py, through OPENAI_BASE_URL). Both print the same run."""

from __future__ import annotations

import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "examples"))

from bounds import scaled  # noqa: E402
import harness  # noqa: E402
from harness import answer, tool_calls, tool_results  # noqa: E402

DEMO = HERE.parent / "demo" / "a2a_demo.py"


def run_demo(env):
    completed = subprocess.run([sys.executable, str(DEMO)], env=env, capture_output=True, text=True,
                               timeout=scaled(120))
    assert completed.returncode == 0, completed.stderr
    return completed.stdout.splitlines()


def weather_answer(request):
    return answer(f"Jakarta right now: {tool_results(request)[-1]}. The chart is attached.")


def assert_the_whole_run(lines, answer_text):
    assert lines[1].startswith("weather_agent is served over A2A at http://127.0.0.1:")
    assert "travel_planner discovered 'weather_agent': Answers weather questions and draws temperature charts." in lines
    assert "    artifact: jakarta_temperature.png (image/png)" in "\n".join(lines)
    assert f"[completed] {answer_text!r}" in lines
    assert lines[-1] == "The server has stopped."


def test_without_a_key_the_demo_says_it_runs_on_the_scripted_model():
    env = harness.program_env()
    del env["OPENAI_API_KEY"]
    lines = run_demo(env)
    assert lines[0] == "Model: scripted (offline; set OPENAI_API_KEY to use ChatOpenAI)"
    assert_the_whole_run(lines, "Jakarta right now: 31°C, humid, scattered showers. Pack an umbrella; "
                                "the chart is attached.")


@pytest.mark.parametrize("empty_key", [False, True], ids=["key", "empty-key-is-no-key"])
def test_with_a_key_the_demo_runs_on_chatopenai(empty_key):
    with harness.ScriptedOpenAI() as openai:
        openai.script(tool_calls(("make_chart", {"city": "Jakarta"}), ("get_weather", {"city": "Jakarta"})),
                      weather_answer)
        env = harness.program_env(openai)
        if empty_key:
            env["OPENAI_API_KEY"] = ""
        lines = run_demo(env)
    if empty_key:
        assert lines[0].startswith("Model: scripted") and openai.requests == []
        return
    assert lines[0] == f"Model: ChatOpenAI gpt-4o-mini at {openai.base_url} (OPENAI_API_KEY is set)"
    assert_the_whole_run(lines, "Jakarta right now: 31°C, humid, scattered showers. The chart is attached.")
    assert [r["model"] for r in openai.requests] == ["gpt-4o-mini"] * 2 and openai.exhausted == 0
    assert harness.offered_tools(openai.requests[0]) == ["get_weather", "make_chart"]
