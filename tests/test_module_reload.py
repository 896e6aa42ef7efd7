"""Every module of the package reloads as a Python module does: its body runs again in the same
namespace and makes new objects. A module with lazy exports declares them anew, so a name read
before the reload comes from its defining module as that module is now. An agent built from the
reloaded classes runs.

Reloading replaces the package's classes for the rest of the process, so it runs in a child.
"""
import pathlib
import subprocess
import sys
import textwrap

from bounds import scaled

CHILD = textwrap.dedent("""
    import asyncio, importlib, sys
    sys.path.insert(0, sys.argv[1])
    import vesk_agents
    from scripted_models import ScriptedChatModel, final_answer, tool_call_message
    from langchain_core.tools import tool

    names = vesk_agents._runtime.modules()
    for name in names:
        importlib.import_module(name)
    import vesk_agents.agent as agent
    import vesk_agents.agent.google_adk_agent as adk
    before = agent.GoogleADKAgent
    assert "GoogleADKAgent" in vars(agent)

    failed = []
    for name in names:
        try:
            importlib.reload(sys.modules[name])
        except BaseException as exc:
            failed.append(f"{name}: {exc!r}")
    print("failed:", failed)

    # A lazy name follows its module once both are reloaded, defining module first.
    importlib.reload(adk)
    importlib.reload(agent)
    assert "GoogleADKAgent" not in vars(agent), sorted(vars(agent))
    print("lazy anew:", agent.GoogleADKAgent is adk.GoogleADKAgent is not before)
    print("listed:", "GoogleADKAgent" in dir(agent))

    @tool
    def add(a: int, b: int) -> int:
        \"\"\"Add two integers.\"\"\"
        return a + b

    helper = agent.LangGraphReactAgent(
        name="Helper", description="Adds.", instruction="Add.", tools=[add],
        model=ScriptedChatModel(responses=[tool_call_message(("add", {"a": 1, "b": 2})), final_answer("3")]))
    boss = agent.LangGraphReactAgent(
        name="Boss", instruction="Delegate.", agents=[helper],
        model=ScriptedChatModel(responses=[tool_call_message(("delegate_to_Helper", {"query": "1+2"})),
                                           final_answer("It is 3")]))
    print("run:", asyncio.run(boss.arun("1+2?"))["output"])
""")


def test_every_module_reloads_and_an_agent_runs_after(tmp_path):
    tests_dir = str(pathlib.Path(__file__).resolve().parent)
    done = subprocess.run([sys.executable, "-c", CHILD, tests_dir], capture_output=True, text=True,
                          timeout=scaled(120), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert "failed: []" in lines, done.stdout
    assert "lazy anew: True" in lines
    assert "listed: True" in lines
    assert "run: It is 3" in lines
