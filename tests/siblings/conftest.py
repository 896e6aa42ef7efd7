"""Fixtures of the sibling-package tests: a scripted OpenAI-compatible server on loopback."""

import json
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Any

import pytest
import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from bounds import scaled


@dataclass
class Reply:
    """One scripted answer of the server: text pieces and/or tool calls, or an HTTP error."""

    content: list[str] = field(default_factory=list)
    # Each call: {"id": ..., "name": ..., "arguments": [json fragments]}
    tool_calls: list[dict[str, Any]] = field(default_factory=list)
    usage: tuple[int, int] = (7, 3)
    status: int = 200


@dataclass
class SeenRequest:
    path: str
    query: dict[str, str]
    headers: dict[str, str]
    body: dict[str, Any]


class ScriptedOpenAIServer:
    """Answers chat-completion requests with the scripted replies, in order, and records them."""

    Reply = Reply

    def __init__(self) -> None:
        self.replies: list[Reply] = []
        self.requests: list[SeenRequest] = []
        self.url = ""

    def script(self, *replies: Reply) -> None:
        self.replies = list(replies)
        self.requests = []

    async def chat_completions(self, request: Request) -> Response:
        body = await request.json()
        self.requests.append(
            SeenRequest(request.url.path, dict(request.query_params), dict(request.headers), body)
        )
        if not self.replies:
            return JSONResponse({"error": {"message": "no scripted reply left"}}, status_code=500)
        reply = self.replies.pop(0)
        if reply.status != 200:
            return JSONResponse({"error": {"message": "scripted failure", "type": "invalid_request_error"}}, status_code=reply.status)
        if body.get("stream"):
            return StreamingResponse(self._chunks(body, reply), media_type="text/event-stream")
        return JSONResponse(self._completion(body, reply))

    @staticmethod
    def _usage(reply: Reply) -> dict[str, int]:
        prompt, completion = reply.usage
        return {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion}

    def _completion(self, body: dict[str, Any], reply: Reply) -> dict[str, Any]:
        message: dict[str, Any] = {"role": "assistant", "content": "".join(reply.content) or None}
        if reply.tool_calls:
            message["tool_calls"] = [
                {
                    "id": call["id"],
                    "type": "function",
                    "function": {"name": call["name"], "arguments": "".join(call["arguments"])},
                }
                for call in reply.tool_calls
            ]
        return {
            "id": "chatcmpl-scripted",
            "object": "chat.completion",
            "created": int(time.time()),
            "model": body["model"],
            "choices": [
                {"index": 0, "message": message, "finish_reason": "tool_calls" if reply.tool_calls else "stop"}
            ],
            "usage": self._usage(reply),
        }

    def _chunks(self, body: dict[str, Any], reply: Reply):
        def chunk(delta: dict[str, Any] | None, finish: str | None = None, usage: dict | None = None) -> str:
            data = {
                "id": "chatcmpl-scripted",
                "object": "chat.completion.chunk",
                "created": int(time.time()),
                "model": body["model"],
                "choices": [] if delta is None else [{"index": 0, "delta": delta, "finish_reason": finish}],
            }
            if usage is not None:
                data["usage"] = usage
            return f"data: {json.dumps(data)}\n\n"

        yield chunk({"role": "assistant", "content": ""})
        for piece in reply.content:
            yield chunk({"content": piece})
        for index, call in enumerate(reply.tool_calls):
            first, *rest = call["arguments"] or [""]
            yield chunk({"tool_calls": [{"index": index, "id": call["id"], "type": "function",
                                         "function": {"name": call["name"], "arguments": first}}]})
            for fragment in rest:
                yield chunk({"tool_calls": [{"index": index, "function": {"arguments": fragment}}]})
        yield chunk({}, finish="tool_calls" if reply.tool_calls else "stop")
        if (body.get("stream_options") or {}).get("include_usage"):
            yield chunk(None, usage=self._usage(reply))
        yield "data: [DONE]\n\n"


@pytest.fixture(scope="session")
def _openai_server_process():
    server = ScriptedOpenAIServer()
    app = Starlette(
        routes=[
            Route("/v1/chat/completions", server.chat_completions, methods=["POST"]),
            Route("/openai/deployments/{deployment}/chat/completions", server.chat_completions, methods=["POST"]),
        ]
    )
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    uv = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off", ws="none"))
    thread = threading.Thread(target=uv.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    deadline = time.monotonic() + scaled(10)
    while not uv.started:
        if time.monotonic() > deadline:
            raise RuntimeError("scripted OpenAI server did not start")
        time.sleep(0.01)
    server.url = f"http://127.0.0.1:{sock.getsockname()[1]}"
    yield server
    uv.should_exit = True
    thread.join(timeout=scaled(10))
    sock.close()


@pytest.fixture
def openai_server(_openai_server_process):
    """The running scripted server, with no replies and no recorded requests."""
    _openai_server_process.script()
    return _openai_server_process
