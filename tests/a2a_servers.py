"""Real A2A servers on 127.0.0.1 for tests.

The A2A SDK's own Starlette application (``A2AStarletteApplication`` with a
``DefaultRequestHandler`` and an ``InMemoryTaskStore``) served by uvicorn in a
background thread. The agent behind it is a ``ScriptedExecutor``: for every
request a script function receives the request context and returns the steps
to play, each an A2A event to enqueue, an exception to raise, or a pause.

    from a2a_servers import ScriptedExecutor, closed_port_card, events as ev, serve_a2a

    def script(ctx):
        return [ev.status(ctx, TaskState.working, "Thinking"),
                ev.text_artifact(ctx, "answer", last_chunk=True, name="final_response"),
                ev.status(ctx, TaskState.completed, "Task completed successfully.", final=True)]

    with serve_a2a(ScriptedExecutor(script)) as server:
        A2AConnector.send_to_agent(server.card, "hello")
        server.requests      # the JSON-RPC bodies the server received
        server.executor.contexts   # the RequestContext of every execute call

An ``UpdaterExecutor`` is written as the SDK's own samples write an agent: it enqueues a new task,
then reports through a ``TaskUpdater`` what its coroutine does (``add_artifact``, ``complete()``,
``failed(message)``, ...). Served the same way, it makes a server of the SDK's pieces alone, whose
replies end as the SDK ends them rather than as this package's executors do:

    async def answer(updater):
        await updater.add_artifact([ev.text_part("Hello")], name="answer")
        await updater.complete()

    with serve_a2a(UpdaterExecutor(answer)) as server:
        A2AConnector.send_to_agent(server.card, "hello")

Tests outside tests/utils put the tests directory on ``sys.path`` (as
tests/utils/conftest.py does) and ``import a2a_servers``.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import socket
import threading
import time
import uuid
from collections.abc import Callable, Iterable, Iterator
from typing import Any

import uvicorn
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore, TaskStore, TaskUpdater
from a2a.types import (
    AgentCapabilities,
    AgentCard,
    AgentSkill,
    Artifact,
    DataPart,
    FilePart,
    FileWithBytes,
    FileWithUri,
    InternalError,
    JSONRPCError,
    Message,
    Part,
    Role,
    Task,
    TaskArtifactUpdateEvent,
    TaskState,
    TaskStatus,
    TaskStatusUpdateEvent,
    TextPart,
    UnsupportedOperationError,
)
from a2a.utils import new_agent_text_message, new_task
from a2a.utils.errors import ServerError

from bounds import scaled
from fixed_ports import free_port

Step = Any  # an A2A event, an exception instance, or a float (seconds to sleep)
Script = Callable[[RequestContext], Iterable[Step]]


class ScriptedExecutor(AgentExecutor):
    """Plays the steps its script gives for each request, in order."""

    def __init__(self, script: Script) -> None:
        self.script = script
        self.contexts: list[RequestContext] = []
        self.finished: list[str] = []  # task ids whose script ran to its end or was stopped

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        self.contexts.append(context)
        try:
            for step in self.script(context):
                if isinstance(step, BaseException):
                    raise step
                if isinstance(step, (int, float)):
                    await asyncio.sleep(step)
                    continue
                await event_queue.enqueue_event(step)
        finally:
            self.finished.append(str(context.task_id))

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        await event_queue.enqueue_event(events.status(context, TaskState.canceled, final=True))


class UpdaterExecutor(AgentExecutor):
    """An executor in the form of the SDK's samples: `play(updater)` reports the work through a TaskUpdater."""

    def __init__(self, play: Callable[[TaskUpdater], Any]) -> None:
        self.play = play
        self.contexts: list[RequestContext] = []

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        self.contexts.append(context)
        task = context.current_task
        if not task:
            task = new_task(context.message)
            await event_queue.enqueue_event(task)
        updater = TaskUpdater(event_queue, task.id, task.contextId)
        await updater.start_work(new_agent_text_message("Working on it.", task.contextId, task.id))
        await self.play(updater)

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise ServerError(error=UnsupportedOperationError())


class BackgroundExecutor(AgentExecutor):
    """Answers message/send before its task has ended, as a server that does not hold the request open.

    `execute` enqueues the task in state working and returns, so the SDK's handler answers with that
    task; the work goes on in the background and, after `delay` seconds, writes the task `ending(ctx)`
    gives into the task store, where tasks/get reads it."""

    def __init__(self, task_store: TaskStore, ending: Callable[[RequestContext], Task], delay: float = 0.2) -> None:
        self.task_store = task_store
        self.ending = ending
        self.delay = delay
        self.contexts: list[RequestContext] = []
        self._work: set[asyncio.Task] = set()

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        self.contexts.append(context)
        await event_queue.enqueue_event(events.task(context, TaskState.working, text="Working in the background."))
        work = asyncio.create_task(self._finish(context))
        self._work.add(work)
        work.add_done_callback(self._work.discard)

    async def _finish(self, context: RequestContext) -> None:
        # The handler stores the working task first; the ending must come after it.
        while await self.task_store.get(context.task_id) is None:
            await asyncio.sleep(0.01)
        await asyncio.sleep(self.delay)
        await self.task_store.save(self.ending(context))

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise ServerError(error=UnsupportedOperationError())


class events:
    """Builders of the A2A events a script plays, with the request's ids filled in."""

    @staticmethod
    def message_of(texts: Iterable[str] | None, ctx: RequestContext | None = None) -> Message | None:
        if texts is None:
            return None
        if isinstance(texts, str):
            texts = [texts]
        return Message(
            role=Role.agent,
            parts=[Part(root=TextPart(text=t)) for t in texts],
            messageId=str(uuid.uuid4()),
            taskId=ctx.task_id if ctx else None,
            contextId=ctx.context_id if ctx else None,
        )

    @staticmethod
    def text_part(text: str) -> Part:
        return Part(root=TextPart(text=text))

    @staticmethod
    def status(
        ctx: RequestContext,
        state: TaskState,
        text: str | list[str] | None = None,
        *,
        final: bool = False,
        metadata: dict[str, Any] | None = None,
        timestamp: str | None = "2025-01-02T03:04:05.000006+00:00",
        message: Message | None = None,
    ) -> TaskStatusUpdateEvent:
        return TaskStatusUpdateEvent(
            taskId=ctx.task_id,
            contextId=ctx.context_id,
            final=final,
            status=TaskStatus(
                state=state, message=message or events.message_of(text, ctx), timestamp=timestamp
            ),
            metadata=metadata,
        )

    @staticmethod
    def tool_call(ctx: RequestContext, *calls: dict[str, Any], text: str | None = None, **metadata: Any) -> TaskStatusUpdateEvent:
        """A working status update with the tool-call record the server executors write."""
        meta = {"kind": "agent_thinking_step", "status": "running", "time": 0.25, **metadata}
        meta["tool_info"] = {"tool_calls": list(calls)}
        return events.status(ctx, TaskState.working, [] if text is None else [text], metadata=meta)

    @staticmethod
    def tool_result(ctx: RequestContext, name: str, output: Any, *, text: str | None = None, **metadata: Any) -> TaskStatusUpdateEvent:
        meta = {"kind": "agent_thinking_step", "status": "running", "time": 0.5, **metadata}
        meta["tool_info"] = {"name": name, "output": output}
        return events.status(ctx, TaskState.working, [] if text is None else [text], metadata=meta)

    @staticmethod
    def artifact(
        ctx: RequestContext,
        parts: list[Part],
        *,
        name: str | None = None,
        artifact_id: str | None = None,
        description: str | None = None,
        append: bool | None = None,
        last_chunk: bool | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> TaskArtifactUpdateEvent:
        return TaskArtifactUpdateEvent(
            taskId=ctx.task_id,
            contextId=ctx.context_id,
            artifact=Artifact(
                artifactId=artifact_id or str(uuid.uuid4()), name=name, description=description, parts=parts
            ),
            append=append,
            lastChunk=last_chunk,
            metadata=metadata,
        )

    @staticmethod
    def text_artifact(ctx: RequestContext, *texts: str, **kw: Any) -> TaskArtifactUpdateEvent:
        return events.artifact(ctx, [Part(root=TextPart(text=t)) for t in texts], **kw)

    @staticmethod
    def file_artifact(
        ctx: RequestContext,
        *,
        data: str | None = None,
        uri: str | None = None,
        file_name: str | None = None,
        mime_type: str | None = None,
        **kw: Any,
    ) -> TaskArtifactUpdateEvent:
        if uri is not None:
            file = FileWithUri(uri=uri, name=file_name, mimeType=mime_type)
        else:
            file = FileWithBytes(bytes=data or "", name=file_name, mimeType=mime_type)
        return events.artifact(ctx, [Part(root=FilePart(file=file))], **kw)

    @staticmethod
    def data_artifact(ctx: RequestContext, data: dict[str, Any], **kw: Any) -> TaskArtifactUpdateEvent:
        return events.artifact(ctx, [Part(root=DataPart(data=data))], **kw)

    @staticmethod
    def task(
        ctx: RequestContext,
        state: TaskState,
        *,
        artifacts: list[Artifact] | None = None,
        text: str | list[str] | None = None,
    ) -> Task:
        return Task(
            id=ctx.task_id,
            contextId=ctx.context_id,
            status=TaskStatus(state=state, message=events.message_of(text, ctx)),
            artifacts=artifacts,
        )

    @staticmethod
    def message(ctx: RequestContext, *texts: str, parts: list[Part] | None = None) -> Message:
        return Message(
            role=Role.agent,
            parts=parts if parts is not None else [Part(root=TextPart(text=t)) for t in texts],
            messageId=str(uuid.uuid4()),
            taskId=ctx.task_id,
            contextId=ctx.context_id,
        )

    @staticmethod
    def rpc_error(message: str = "scripted failure", code: int = -32603) -> ServerError:
        """Raised by a script, ends the stream with a JSON-RPC error reply."""
        if code == -32603:
            return ServerError(error=InternalError(message=message))
        return ServerError(error=JSONRPCError(code=code, message=message))


class _RecordBodies:
    """ASGI middleware that keeps the JSON body and the headers of every POST request."""

    def __init__(self, app: Any, sink: list[dict[str, Any]], headers: list[dict[str, str]]) -> None:
        self.app = app
        self.sink = sink
        self.headers = headers

    async def __call__(self, scope: dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] != "http" or scope["method"] != "POST":
            await self.app(scope, receive, send)
            return
        chunks: list[bytes] = []
        more = True
        while more:
            msg = await receive()
            chunks.append(msg.get("body", b""))
            more = msg.get("more_body", False)
        body = b"".join(chunks)
        self.headers.append({k.decode("latin-1"): v.decode("latin-1") for k, v in scope["headers"]})
        with contextlib.suppress(ValueError, RecursionError):
            self.sink.append(json.loads(body))
        sent = False

        async def replay() -> dict[str, Any]:
            nonlocal sent
            if sent:
                return await receive()
            sent = True
            return {"type": "http.request", "body": body, "more_body": False}

        await self.app(scope, replay, send)


def agent_card(
    url: str, name: str = "Scripted Agent", description: str = "Plays scripted A2A replies.", streaming: bool = True
) -> AgentCard:
    """The card of a test server; `streaming=False` says the server answers message/send only."""
    return AgentCard(
        name=name,
        description=description,
        url=url,
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=streaming),
        defaultInputModes=["text"],
        defaultOutputModes=["text"],
        skills=[AgentSkill(id="script", name="script", description="Plays a script.", tags=["test"])],
    )


class _ServerLoop:
    """One event loop in a daemon thread that serves every test server of the process.

    sse-starlette keeps one process-wide exit event, bound to the first loop
    that waits on it, so all SSE servers must share one loop.
    """

    _loop: asyncio.AbstractEventLoop | None = None
    _lock = threading.Lock()

    @classmethod
    def get(cls) -> asyncio.AbstractEventLoop:
        with cls._lock:
            if cls._loop is None:
                loop = asyncio.new_event_loop()
                threading.Thread(target=loop.run_forever, name="a2a-test-servers", daemon=True).start()
                cls._loop = loop
            return cls._loop


class A2AServer:
    """An A2A application on a free loopback port, served by uvicorn on the shared server loop.

    `target` is an executor, served by the SDK's own application (`A2AStarletteApplication` with a
    `DefaultRequestHandler` and an `InMemoryTaskStore`), or an agent, served by the application its
    `to_a2a(card)` builds (`executor` is then None). The card it serves, and gives its clients, says
    `streaming` as given; `task_store` is the SDK application's store (a new InMemoryTaskStore by default).
    `lifespan=True` runs the application's lifespan, for applications that start their workers in it.
    """

    def __init__(
        self,
        target: Any,
        name: str = "Scripted Agent",
        description: str | None = None,
        *,
        streaming: bool = True,
        task_store: TaskStore | None = None,
        lifespan: bool = False,
    ) -> None:
        self.requests: list[dict[str, Any]] = []  # JSON bodies of the POST requests received
        self.headers: list[dict[str, str]] = []  # their headers, names in lower case
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}/"
        described = {} if description is None else {"description": description}
        self.card = agent_card(self.url, name=name, streaming=streaming, **described)
        if isinstance(target, AgentExecutor):
            self.executor = target
            handler = DefaultRequestHandler(agent_executor=target, task_store=task_store or InMemoryTaskStore())
            app = A2AStarletteApplication(agent_card=self.card, http_handler=handler).build()
        else:
            self.executor = None
            app = target.to_a2a(self.card)
        self.app = app
        config = uvicorn.Config(_RecordBodies(app, self.requests, self.headers), log_level="warning",
                                lifespan="on" if lifespan else "off")
        self._server = uvicorn.Server(config)
        self._serving: Any = None

    def start(self) -> A2AServer:
        self._serving = asyncio.run_coroutine_threadsafe(self._server.serve(sockets=[self._sock]), _ServerLoop.get())
        deadline = time.monotonic() + scaled(10)
        while not self._server.started:
            if self._serving.done():
                self._serving.result()  # raises what stopped the server
                raise RuntimeError("A2A test server stopped while starting")
            if time.monotonic() > deadline:
                raise RuntimeError("A2A test server did not start")
            time.sleep(0.005)
        return self

    def stop(self) -> None:
        self._server.should_exit = True
        try:
            self._serving.result(timeout=scaled(10))
        finally:
            self._sock.close()


@contextlib.contextmanager
def serve_a2a(executor: AgentExecutor, name: str = "Scripted Agent", streaming: bool = True) -> Iterator[A2AServer]:
    server = A2AServer(executor, name=name, streaming=streaming).start()
    try:
        yield server
    finally:
        server.stop()


def closed_port_card(streaming: bool = True) -> AgentCard:
    """A card whose address nobody listens on: connections are refused at once."""
    return agent_card(f"http://127.0.0.1:{free_port()}/", name="Nobody", streaming=streaming)
