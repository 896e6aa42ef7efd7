"""The README's programs, run as a user runs them.

Every fenced Python block of README.md sits under an HTML comment naming the file a
user saves it as (`<!-- tested: calculator.py -->`). Each test writes all blocks into
one directory (so `serve.py` imports `calculator.py`) and runs a program unchanged with
`python <file>`. The programs use `ChatOpenAI` as a user's would; the OpenAI client's
own settings (`OPENAI_BASE_URL`, a dummy `OPENAI_API_KEY`) point it at the scripted
chat-completions server of tests/examples/harness.py on 127.0.0.1. Servers use free
loopback ports (`PORT`, which the serving snippets read).
"""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "examples"))

from bounds import scaled  # noqa: E402
import harness  # noqa: E402
from fixed_ports import free_port  # noqa: E402
from harness import answer, answer_from_tool, call_first_tool, tool_call  # noqa: E402
from mem0_service import Mem0Service  # noqa: E402

README = HERE.parent / "README.md"
BLOCK = re.compile(r"(?:<!-- tested: (?P<name>[\w.]+) -->\n)?```python\n(?P<code>.*?)```", re.S)


def blocks() -> dict[str, str]:
    found = [(m["name"], m["code"]) for m in BLOCK.finditer(README.read_text())]
    assert all(name for name, _ in found), "every Python block of the README names its file"
    names = [name for name, _ in found]
    assert len(set(names)) == len(names), f"two README blocks share a file name: {names}"
    return dict(found)


@pytest.fixture
def openai():
    with harness.ScriptedOpenAI() as server:
        yield server


@pytest.fixture
def workdir(tmp_path):
    for name, code in blocks().items():
        (tmp_path / name).write_text(code)
    return tmp_path


def run_python(workdir, openai, *args, env=None, unset=(), timeout=120):
    """`python *args` in the snippets' directory; fails unless it ends with status 0."""
    # The stdio MCP server of forecast.py inherits PYTHONPATH, so it imports this tree's build
    # as the snippet does (an installed package needs no path).
    full_env = harness.program_env(openai, env, inherit_path_in_mcp=True)
    for key in unset:
        del full_env[key]
    completed = subprocess.run([sys.executable, *args], cwd=workdir, env=full_env, capture_output=True, text=True,
                               timeout=scaled(timeout))
    assert completed.returncode == 0, completed.stderr
    return completed


def run(workdir, openai, name, env=None):
    return run_python(workdir, openai, name, env=env).stdout


def last_user_text(request):
    return next(m["content"] for m in reversed(request["messages"]) if m["role"] == "user")


def test_the_quick_start_runs_and_streams(workdir, openai):
    openai.script(
        tool_call("add_numbers", {"a": 23, "b": 47}), answer_from_tool("23 + 47 = {result}."),
        tool_call("add_numbers", {"a": 19, "b": 23}), answer_from_tool("19 + 23 = {result}."),
    )
    lines = run(workdir, openai, "calculator.py").splitlines()
    assert lines[0] == "23 + 47 = 70."
    assert any(line.endswith("19 + 23 = 42.") for line in lines[1:])
    assert any("add_numbers" in line for line in lines[1:]), lines
    assert harness.tool_results(openai.requests[3]) == ["42"] and openai.exhausted == 0


def test_a_served_agent_is_discovered_and_called(workdir, openai):
    openai.script(tool_call("add_numbers", {"a": 23, "b": 47}), answer_from_tool("The sum is {result}."))
    port = free_port()
    env = harness.program_env(openai, {"PORT": str(port)})
    with subprocess.Popen([sys.executable, "serve.py"], cwd=workdir, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True) as server:
        try:
            harness.wait_for_port(port, server)
            out = run(workdir, openai, "call.py", {"PORT": str(port)})
        finally:
            server.terminate()
    *updates, last = out.splitlines()
    assert last == "completed The sum is 70.", out
    assert updates and all(line.startswith("working ") for line in updates), out
    assert openai.exhausted == 0


def test_two_processes_on_one_task_store_read_each_others_tasks(workdir, openai, tmp_path):
    import httpx

    openai.script(tool_call("add_numbers", {"a": 23, "b": 47}), answer_from_tool("The sum is {result}."))
    database = {"TASKS_DB": f"sqlite+aiosqlite:///{tmp_path / 'tasks.db'}"}
    run(workdir, openai, "create_tasks_table.py", database)
    ports = [free_port(), free_port()]
    servers = [subprocess.Popen([sys.executable, "serve_shared.py"], cwd=workdir,
                                env=harness.program_env(openai, {"PORT": str(port), **database}),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for port in ports]
    try:
        for port, server in zip(ports, servers):
            harness.wait_for_port(port, server)
        message = {"kind": "message", "role": "user", "parts": [{"kind": "text", "text": "What is 23 + 47?"}],
                   "messageId": "m1"}
        sent = httpx.post(f"http://127.0.0.1:{ports[0]}/", timeout=scaled(60), json={
            "jsonrpc": "2.0", "id": 1, "method": "message/send", "params": {"message": message}}).json()["result"]
        read = httpx.post(f"http://127.0.0.1:{ports[1]}/", timeout=scaled(60), json={
            "jsonrpc": "2.0", "id": 2, "method": "tasks/get", "params": {"id": sent["id"]}}).json()["result"]
    finally:
        for server in servers:
            server.terminate()
            server.wait(timeout=scaled(30))
    assert sent["status"]["state"] == read["status"]["state"] == "completed"
    assert read == sent
    assert openai.exhausted == 0


SCRIPTED_RUNS = [
    ("forecast.py", [call_first_tool({"day": "monday"}), answer_from_tool("{result}")],
     "Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C"),
    ("sales.py", [tool_call("sales_report", {"region": "north"}),
                  tool_call("total_sales", {"csv": "$tool_output.call_1"}),
                  answer_from_tool("Total sales: {result}.")],
     "Total sales: 405."),
]


@pytest.mark.parametrize(("name", "script", "printed"), SCRIPTED_RUNS, ids=[n for n, *_ in SCRIPTED_RUNS])
def test_a_snippet_prints_the_answer_its_tools_gave(workdir, openai, name, script, printed):
    openai.script(*script)
    assert run(workdir, openai, name).splitlines()[-1] == printed
    assert openai.exhausted == 0


def test_memory_carries_a_fact_to_the_next_run(workdir, openai, tmp_path):
    def from_memory(request):
        return answer("Your name is Ada." if "My name is Ada." in last_user_text(request) else "I don't know.")

    openai.script(answer("Nice to meet you, Ada."), from_memory)
    with Mem0Service() as service:
        env = {**service.client_env(), "MEM0_DIR": str(tmp_path / "mem0"), "MEM0_TELEMETRY": "False"}
        assert run(workdir, openai, "memory.py", env).splitlines()[-1] == "Your name is Ada."
        assert "My name is Ada." in service.memories_of("ada")


def test_the_offline_snippet_runs_without_a_key_or_a_server(workdir):
    assert run_python(workdir, None, "offline.py", unset=["OPENAI_API_KEY"]).stdout == "23 + 47 = 70.\n"


def test_a_checkpointed_thread_keeps_its_history_and_stored_outputs_offline(workdir):
    # The second turn's tool read the first turn's stored report through its reference.
    stdout = run_python(workdir, None, "history.py", unset=["OPENAI_API_KEY"]).stdout
    assert stdout.splitlines() == ["The north region's report is ready.", "It covers 3 months.",
                                   "8 messages; count_months answered 3"]


# An application whose first lines are a logging snippet, then a package logger's records.
AFTER_LOGGING_SNIPPET = """
import {snippet}
from vesk_agents.utils.logger_manager import LoggerManager
log = LoggerManager().get_logger("vesk_agents.readme")
log.info("an info line")
log.warning("a warning line")
"""


def readme_log_lines(workdir, snippet):
    stderr = run_python(workdir, None, "-c", AFTER_LOGGING_SNIPPET.format(snippet=snippet)).stderr
    return [line for line in stderr.splitlines() if "readme" in line]


def test_the_logging_switches_drop_info_lines_and_write_coloured_text(workdir):
    [line] = readme_log_lines(workdir, "quiet_logs")
    assert re.fullmatch(r"\x1b\[90m\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} vesk_agents\.readme WARNING\]\x1b\[0m "
                        r"\x1b\[33ma warning line\x1b\[0m", line), line


def test_logging_configured_after_the_import_keeps_the_applications_handlers(workdir):
    assert readme_log_lines(workdir, "own_logs") == [
        "INFO vesk_agents.readme: an info line", "WARNING vesk_agents.readme: a warning line"]
