"""Calls to a served A2A agent through the A2A SDK's own client, and raw JSON-RPC posts.

Every call opens its own HTTP client. `stream` collects the whole reply of a streamed message:
the result objects (status updates, artifact updates, tasks, messages) in arrival order, the
JSON-RPC error replies, and the transport error that ended the stream, if any.
"""

from __future__ import annotations

import uuid
from dataclasses import dataclass, field
from typing import Any

import httpx
from a2a.client import A2AClient
from a2a.client.errors import A2AClientError
from a2a.types import (
    CancelTaskRequest,
    GetTaskRequest,
    Message,
    MessageSendParams,
    Part,
    Role,
    SendMessageRequest,
    SendStreamingMessageRequest,
    TaskArtifactUpdateEvent,
    TaskIdParams,
    TaskQueryParams,
    TaskStatusUpdateEvent,
    TextPart,
)

from bounds import scaled


def message_params(text: str, task_id: str | None = None, context_id: str | None = None,
                   metadata: dict[str, Any] | None = None) -> MessageSendParams:
    message = Message(role=Role.user, parts=[Part(root=TextPart(text=text))], messageId=str(uuid.uuid4()),
                      taskId=task_id, contextId=context_id)
    return MessageSendParams(message=message, metadata=metadata)


@dataclass
class Reply:
    results: list[Any] = field(default_factory=list)
    errors: list[Any] = field(default_factory=list)
    transport_error: Exception | None = None

    @property
    def statuses(self) -> list[TaskStatusUpdateEvent]:
        return [r for r in self.results if isinstance(r, TaskStatusUpdateEvent)]

    @property
    def artifacts(self) -> list[TaskArtifactUpdateEvent]:
        return [r for r in self.results if isinstance(r, TaskArtifactUpdateEvent)]

    @property
    def finals(self) -> list[TaskStatusUpdateEvent]:
        return [s for s in self.statuses if s.final]

    @property
    def task_id(self) -> str:
        first = self.results[0]
        return getattr(first, "taskId", None) or first.id


def texts(status: TaskStatusUpdateEvent) -> str:
    message = status.status.message
    return "".join(p.root.text for p in message.parts) if message else ""


async def stream(card, text: str, *, on_result=None, **params: Any) -> Reply:
    """Streams one message; `on_result(reply)` is awaited after each result (to act mid-stream)."""
    reply = Reply()
    async with httpx.AsyncClient(timeout=scaled(30)) as http:
        client = A2AClient(httpx_client=http, agent_card=card)
        request = SendStreamingMessageRequest(id=str(uuid.uuid4()), params=message_params(text, **params))
        try:
            async for item in client.send_message_streaming(request):
                root = item.root
                if hasattr(root, "error"):
                    reply.errors.append(root.error)
                    continue
                reply.results.append(root.result)
                if on_result is not None:
                    await on_result(reply)
        except A2AClientError as error:
            reply.transport_error = error
    return reply


async def send(card, text: str, **params: Any):
    """One non-streaming message/send; the JSON-RPC result (a Task or Message) or error."""
    async with httpx.AsyncClient(timeout=scaled(30)) as http:
        client = A2AClient(httpx_client=http, agent_card=card)
        response = await client.send_message(SendMessageRequest(id=str(uuid.uuid4()),
                                                                params=message_params(text, **params)))
        root = response.root
        return getattr(root, "result", None) or root.error


async def call(card, method: str, request):
    """One request through the client's method of that name; the JSON-RPC result or error."""
    async with httpx.AsyncClient(timeout=scaled(30)) as http:
        client = A2AClient(httpx_client=http, agent_card=card)
        root = (await getattr(client, method)(request)).root
        return getattr(root, "result", None) or root.error


async def get_task(card, task_id: str, history_length: int | None = None):
    params = TaskQueryParams(id=task_id, historyLength=history_length)
    return await call(card, "get_task", GetTaskRequest(id=str(uuid.uuid4()), params=params))


async def cancel(card, task_id: str):
    return await call(card, "cancel_task", CancelTaskRequest(id=str(uuid.uuid4()), params=TaskIdParams(id=task_id)))


async def post(url: str, body: bytes | str | dict, *, stream_reply: bool = False) -> tuple[int, Any]:
    """A raw POST of a JSON-RPC body: (HTTP status, the JSON reply, or the list of SSE data items; a
    streamed request answered with one JSON reply, as a refusal before any work, gives that reply alone)."""
    import json

    content = json.dumps(body) if isinstance(body, dict) else body
    async with httpx.AsyncClient(timeout=scaled(30)) as http:
        if not stream_reply:
            response = await http.post(url, content=content, headers={"Content-Type": "application/json"})
            return response.status_code, response.json()
        items = []
        async with http.stream("POST", url, content=content,
                               headers={"Content-Type": "application/json", "Accept": "text/event-stream"}) as r:
            if not r.headers.get("content-type", "").startswith("text/event-stream"):
                await r.aread()
                return r.status_code, [r.json()]
            async for line in r.aiter_lines():
                if line.startswith("data:"):
                    items.append(json.loads(line[5:].strip()))
        return r.status_code, items
