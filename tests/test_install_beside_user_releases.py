"""The package installed the README's way into an environment that already holds a user's own,
newer releases of its platform: the releases its dependency ranges admit stay as the user had
them, the two outside them (a2a-sdk 0.2.16, sentry-sdk 3) are replaced by releases in range,
`pip check` finds nothing broken, and the package imports and runs an agent there.

It installs from the package index into an environment of its own, with the wheel that
`make test` built (VESK_WHEEL); without one (the developer loop, the sanitized run) it is skipped.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

import pytest

from bounds import scaled

ROOT = pathlib.Path(__file__).resolve().parent.parent
SIBLINGS = sorted(str(p.parent) for p in (ROOT / "siblings").glob("*/pyproject.toml"))
WHEEL = os.environ.get("VESK_WHEEL", "")

# A user's project: the newest release of each of these lines when the ranges were set.
USER_RELEASES = {
    "pydantic": "2.14.4",
    "httpx": "0.29.0",
    "mcp": "1.30.0",
    "a2a-sdk": "0.2.16",
    "starlette": "0.52.1",
    "fastapi": "0.163.2",
    "sse-starlette": "4.0.1",
    "uvicorn": "0.58.0",
    "opentelemetry-api": "1.46.1",
    "opentelemetry-sdk": "1.46.1",
    "sentry-sdk": "3.1.0",
}
# Outside the ranges: a2a-sdk 0.2.16 renames the protocol models' fields, sentry-sdk 3 drops
# options of the error tracking's set-up.
OUT_OF_RANGE = {"a2a-sdk": "0.2.15", "sentry-sdk": "2."}

AGENT_RUN = """
import asyncio
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage
from vesk_agents.agent import LangGraphReactAgent

class Model(GenericFakeChatModel):
    def bind_tools(self, tools, **kwargs):
        return self

agent = LangGraphReactAgent(name="a", instruction="Answer.", model=Model(messages=iter([AIMessage("hi")])))
print(asyncio.run(agent.arun("hello"))["output"])
"""


def pip(python, *args):
    done = subprocess.run([str(python), "-m", "pip", *args], capture_output=True, text=True,
                          timeout=scaled(900))
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    return done.stdout


@pytest.mark.timeout(scaled(1800))
@pytest.mark.skipif(not WHEEL, reason="needs the wheel that make test builds (VESK_WHEEL)")
def test_installing_beside_a_users_releases_keeps_those_in_range(tmp_path):
    subprocess.run([sys.executable, "-m", "venv", str(tmp_path / "venv")], check=True, timeout=scaled(120))
    python = tmp_path / "venv" / "bin" / "python"
    pip(python, "install", "-q", *(f"{name}=={version}" for name, version in USER_RELEASES.items()))

    pip(python, "install", "-q", *SIBLINGS)
    pip(python, "install", "-q", WHEEL)

    installed = {p["name"].lower().replace("_", "-"): p["version"] for p in json.loads(pip(python, "list", "--format", "json"))}
    kept = {name: installed[name] for name in USER_RELEASES if name not in OUT_OF_RANGE}
    assert kept == {name: v for name, v in USER_RELEASES.items() if name not in OUT_OF_RANGE}
    assert installed["a2a-sdk"] == OUT_OF_RANGE["a2a-sdk"]
    assert installed["sentry-sdk"].startswith(OUT_OF_RANGE["sentry-sdk"])
    assert "No broken requirements found." in pip(python, "check")

    ran = subprocess.run([str(python), "-c", AGENT_RUN],
                         capture_output=True, text=True, timeout=scaled(300), cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr[-3000:]
    assert ran.stdout.strip() == "hi"
