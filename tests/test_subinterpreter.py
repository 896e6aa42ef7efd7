"""The package runs only in the main interpreter. In a sub-interpreter (mod_wsgi gives each WSGI
application one; embedding programs make them) every import of it raises ImportError at once, whether
the main interpreter imported it first or not, and the main interpreter goes on to import and run
agents as before.

Each case runs in a child process: a hang there must end the test, not the run.
"""
import pathlib
import subprocess
import sys
import textwrap

import pytest

from bounds import scaled

CHILD = textwrap.dedent("""
    import asyncio, sys
    import _xxsubinterpreters as interpreters
    sys.path.insert(0, sys.argv[1])
    main_first = sys.argv[2] == "main-first"

    def run_agent():
        from scripted_models import ScriptedChatModel, final_answer
        from vesk_agents.agent import LangGraphReactAgent
        agent = LangGraphReactAgent(name="Helper", instruction="Answer.",
                                    model=ScriptedChatModel(responses=[final_answer("fine")]))
        print("run:", asyncio.run(agent.arun("hi"))["output"])

    if main_first:
        run_agent()
    sub = interpreters.create()
    for statement in ("import vesk_agents", "import vesk_agents.agent",
                      "from vesk_agents.agent import LangGraphReactAgent"):
        try:
            interpreters.run_string(sub, statement)
            print("imported:", statement)
        except interpreters.RunFailedError as exc:
            print("refused:", exc)
    interpreters.destroy(sub)
    run_agent()
""")

REFUSAL = ("refused: <class 'ImportError'>: vesk_agents cannot be imported in a sub-interpreter: "
           "it runs only in the main interpreter")


@pytest.mark.parametrize("order", ["sub-first", "main-first"])
def test_a_sub_interpreter_is_refused_and_the_main_one_runs_agents(tmp_path, order):
    tests_dir = str(pathlib.Path(__file__).resolve().parent)
    done = subprocess.run([sys.executable, "-c", CHILD, tests_dir, order], capture_output=True, text=True,
                          timeout=scaled(60), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    before = ["run: fine"] if order == "main-first" else []
    assert lines == before + [REFUSAL] * 3 + ["run: fine"], done.stdout
