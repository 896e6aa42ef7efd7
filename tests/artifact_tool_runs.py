"""Artifact-returning tools on their road: inside a LangGraphReactAgent run with a scripted model,
and with that agent served over A2A on 127.0.0.1 to the A2A SDK's own client.

    agent = scripted_agent([ImageArtifactTool()], [[("image_generator", {"width": 200})]])
    events = await stream_events(agent)          # the agent's typed event stream
    files = await served_files(agent)            # what the A2A client received as file artifacts
    files[0].name, files[0].mime_type, files[0].data   # data: the decoded bytes

The A2A server sends text-like artifacts (MIME types "text/...") as text parts, which carry no
MIME type: such a file arrives with `kind` "text", `mime_type` None and its text's UTF-8 bytes.

Each entry of `steps` is one model turn: the tool calls it asks for, as ``(name, args)`` or
``(name, args, call_id)`` tuples; the last turn answers with `answer`.
"""

from __future__ import annotations

import base64
import uuid
from dataclasses import dataclass
from typing import Any

import httpx
from a2a.client import A2AClient
from a2a.types import (
    FilePart,
    Message,
    MessageSendParams,
    Part,
    Role,
    SendStreamingMessageRequest,
    TaskArtifactUpdateEvent,
    TaskStatusUpdateEvent,
    TextPart,
)

from bounds import scaled
from a2a_servers import A2AServer
from scripted_models import ScriptedChatModel, final_answer, tool_call_message

ANSWER = "Here it is."


@dataclass
class File:
    name: str | None
    kind: str  # "file" or "text": the part the artifact arrived in
    mime_type: str | None
    data: bytes


def scripted_agent(tools: list[Any], steps: list[list[tuple]], answer: str = ANSWER, **kwargs: Any):
    """A LangGraphReactAgent whose scripted model asks for each step's tool calls, then answers."""
    from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent

    responses = [tool_call_message(*calls) for calls in steps] + [final_answer(answer)]
    kwargs.setdefault("name", "artifact_agent")
    kwargs.setdefault("instruction", "Use the tools.")
    return LangGraphReactAgent(model=ScriptedChatModel(responses=responses), tools=list(tools), **kwargs)


async def stream_events(agent: Any, query: str = "Go.", **kwargs: Any) -> list[dict[str, Any]]:
    return [event async for event in agent.arun_a2a_stream(query, **kwargs)]


def event_artifacts(events: list[dict[str, Any]]) -> list[dict[str, Any]]:
    return [artifact for event in events for artifact in (event.get("artifacts") or [])]


@dataclass
class Delivery:
    files: list[File]
    final_state: str | None


async def served_files(agent: Any, query: str = "Go.") -> Delivery:
    """Serves the agent, streams one message to it and returns the tool artifacts received (every
    artifact but the streamed answer)."""
    server = A2AServer(agent, name="Artifact Agent").start()
    files: list[File] = []
    final_state = None
    try:
        message = Message(role=Role.user, parts=[Part(root=TextPart(text=query))], messageId=str(uuid.uuid4()))
        request = SendStreamingMessageRequest(id=str(uuid.uuid4()), params=MessageSendParams(message=message))
        async with httpx.AsyncClient(timeout=scaled(30)) as http:
            client = A2AClient(httpx_client=http, agent_card=server.card)
            async for item in client.send_message_streaming(request):
                result = getattr(item.root, "result", None)
                if isinstance(result, TaskStatusUpdateEvent) and result.final:
                    final_state = result.status.state.value
                if not isinstance(result, TaskArtifactUpdateEvent) or result.artifact.name == "final_response":
                    continue
                for part in result.artifact.parts:
                    name = result.artifact.name
                    if isinstance(part.root, FilePart):
                        file = part.root.file
                        files.append(File(name, "file", file.mimeType, base64.b64decode(file.bytes)))
                    else:
                        files.append(File(name, "text", None, part.root.text.encode("utf-8")))
    finally:
        server.stop()
    return Delivery(files, final_state)


# ---------------------------------------------------------------- without Pillow

_BLOCK_PILLOW = '''
import importlib.abc, sys

class _NoPillow(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "PIL" or name.startswith("PIL."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None

sys.meta_path.insert(0, _NoPillow())
'''


def run_without_pillow(code: str) -> str:
    """Runs `code` in a fresh interpreter where importing PIL fails; returns its standard output."""
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", _BLOCK_PILLOW + code], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout
