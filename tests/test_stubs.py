"""The package's type stubs, as type checkers and editors read them.

The package is compiled, so static tools see its modules only through the .pyi files of
src/vesk_agents (installed with it, with py.typed). These tests hold them to the code:
mypy's stubtest compares every stub with the module it describes, tools/gen_stubs.py --check
finds a stub whose docstrings or signatures the code has left behind, a checker of the
pyright engine (basedpyright, what editors run) reads the README's programs and a user's
program with no error and knows the agent's and its runs' types, and jedi completes an
agent's methods.
"""

from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import vesk_agents

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
SIBLINGS = sorted(str(p.parent) for p in (ROOT / "siblings").glob("*/pyproject.toml"))
BIN = pathlib.Path(sys.executable).parent
PACKAGE_DIR = pathlib.Path(vesk_agents.__file__).parent
# `make test` imports the installed package, whose stubs the type checker must find where pip put
# them; the dev loop imports build/dev, beside which there are none, so the checker reads src/.
INSTALLED = (PACKAGE_DIR / "py.typed").exists()
README = ROOT / "README.md"
BLOCK = re.compile(r"(?:<!-- tested: (?P<name>[\w.]+) -->\n)?```python\n(?P<code>.*?)```", re.S)


def run(args, *, env=None, cwd=None, preload=True):
    """The command's result; without the sanitizer runtimes' preload for programs that never load the package."""
    full_env = {**os.environ, **(env or {})}
    if not preload:
        full_env.pop("LD_PRELOAD", None)
    return subprocess.run(args, capture_output=True, text=True, env=full_env, cwd=cwd, timeout=900)


# The sanitized run has the --check test read every module's signatures and docstrings under the
# sanitizer; mypy's analysis would only add minutes to it.
@pytest.mark.skipif(os.environ.get("VESK_SANITIZED") == "1",
                    reason="the stubs' comparison is the same in every build; the release run makes it")
def test_stubtest_finds_every_stub_equal_to_its_module(tmp_path):
    config = tmp_path / "mypy.ini"
    # Third-party packages without type information are Any to mypy. Overrides are not checked: a
    # stub says what the code's signature is, even where it departs from its base class's.
    config.write_text(
        "[mypy]\nignore_missing_imports = True\nfollow_imports = silent\ndisable_error_code = override\n"
        f"cache_dir = {tmp_path / 'mypy-cache'}\n"
    )
    result = run(
        [BIN / "stubtest", "--mypy-config-file", config, "--allowlist", ROOT / "tests" / "stubtest_allowlist.txt",
         "vesk_agents"],
        env={"MYPYPATH": os.pathsep.join([str(SRC), *SIBLINGS])},
    )
    errors = [line for line in result.stdout.splitlines() if line.startswith("error")]
    assert result.returncode == 0, "\n".join(errors) or result.stdout[-3000:] + result.stderr[-3000:]


def test_stubs_say_what_the_built_package_says():
    result = run([sys.executable, ROOT / "tools" / "gen_stubs.py", "--check"])
    assert result.returncode == 0, (
        "stubs out of date with the code; rewrite them with `python tools/gen_stubs.py` (the built package on "
        f"PYTHONPATH):\n{result.stdout}"
    )


@pytest.mark.skipif(not INSTALLED, reason="the imported package is the build tree's; the stubs install with pip")
def test_the_installed_package_holds_the_stubs():
    def installed_path(stub: pathlib.Path) -> pathlib.Path:
        """Where CMakeLists.txt installs a stub: a module's x.pyi as x/__init__.pyi."""
        relative = stub.relative_to(SRC / "vesk_agents")
        return relative if relative.name == "__init__.pyi" else relative.with_suffix("") / "__init__.pyi"

    source = {installed_path(p): p.read_text() for p in (SRC / "vesk_agents").rglob("*.pyi")}
    installed = {p.relative_to(PACKAGE_DIR): p.read_text() for p in PACKAGE_DIR.rglob("*.pyi")}
    assert installed == source
    assert (PACKAGE_DIR / "py.typed").exists()


USER_PROGRAM = '''
import asyncio

from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage

from vesk_agents.agent import GoogleADKAgent, LangGraphReactAgent
from vesk_agents.types import A2AStreamEventType

agent = LangGraphReactAgent(name="a", instruction="b", model=GenericFakeChatModel(messages=iter([AIMessage("x")])))
reveal_type(agent)


async def main() -> None:
    result = await agent.arun("q")
    reveal_type(result)
    print(result["output"])
    async for event in agent.arun_a2a_stream("q"):
        reveal_type(event)
    adk = GoogleADKAgent(name="g", instruction="i", model="gemini-2.0-flash")
    reveal_type(await adk.arun("q"))
    reveal_type(A2AStreamEventType.FINAL_RESPONSE)


asyncio.run(main())
'''
# The same program's mistakes, each one error.
USER_MISTAKES = '''
from vesk_agents.agent import LangGraphReactAgent

agent = LangGraphReactAgent(name="a", instruction="b")
agent.arunn("q")
LangGraphReactAgent(name=1, instruction="b")
'''


def pyright(tmp_path, files: dict[str, str]) -> dict:
    for name, code in files.items():
        (tmp_path / name).write_text(code)
    extra = SIBLINGS if INSTALLED else [str(SRC), *SIBLINGS]
    (tmp_path / "pyrightconfig.json").write_text(json.dumps(
        {"pythonVersion": "3.11", "typeCheckingMode": "standard", "extraPaths": extra}))
    result = run([BIN / "basedpyright", "--outputjson", "--pythonpath", sys.executable, *files], cwd=tmp_path,
                 preload=False)
    return json.loads(result.stdout)


def test_type_checker_reads_the_readme_and_a_user_program(tmp_path):
    files = {m["name"]: m["code"] for m in BLOCK.finditer(README.read_text())}
    files["user_program.py"] = USER_PROGRAM
    files["user_mistakes.py"] = USER_MISTAKES
    report = pyright(tmp_path, files)
    diagnostics = report["generalDiagnostics"]
    errors = [(pathlib.Path(d["file"]).name, d["range"]["start"]["line"] + 1, d["message"])
              for d in diagnostics if d["severity"] == "error"]
    assert [(f, line) for f, line, _ in errors] == [("user_mistakes.py", 5), ("user_mistakes.py", 6)], errors
    if INSTALLED:
        # Installed, every module's stub has a folder of its own: no "not resolved from source" warning.
        warnings = [d["message"] for d in diagnostics if d["severity"] == "warning"]
        assert warnings == []
    assert "arunn" in errors[0][2] and '"name"' in errors[1][2]
    revealed = [d["message"] for d in diagnostics if d["severity"] == "information"
                and pathlib.Path(d["file"]).name == "user_program.py"]
    assert revealed == [
        'Type of "agent" is "LangGraphReactAgent"',
        'Type of "result" is "dict[str, Any]"',
        'Type of "event" is "dict[str, Any]"',
        'Type of "await adk.arun("q")" is "dict[str, Any]"',
        'Type of "A2AStreamEventType.FINAL_RESPONSE" is "Literal[A2AStreamEventType.FINAL_RESPONSE]"',
    ]


def test_editor_completes_an_agents_methods(tmp_path):
    import jedi

    source = ("from vesk_agents.agent import LangGraphReactAgent\n"
              "agent = LangGraphReactAgent(name='a', instruction='b')\nagent.")
    # In the dev loop the stubs are in src/, apart from the build tree's extension, which jedi must not
    # see first: jedi reads the stubs beside the extension only in an installed package.
    build_tree = str(PACKAGE_DIR.parent)
    paths = sys.path if INSTALLED else [str(SRC), *(p for p in sys.path if p != build_tree)]
    project = jedi.Project(tmp_path, sys_path=paths, added_sys_path=[])
    completions = jedi.Script(source, project=project).complete(3, len("agent."))
    names = {c.name for c in completions}
    assert {"arun", "arun_stream", "arun_a2a_stream", "to_a2a", "add_mcp_server"} <= names
    arun = next(c for c in completions if c.name == "arun")
    assert arun.docstring(raw=True).startswith("Run the agent on one query")
