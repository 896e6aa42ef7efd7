"""Requests per second and CPU per request of an agent served over A2A.

A2A applications on the same uvicorn (one server event loop in one thread, one socket each),
all answering every streamed message with the same text, "The result is 3.":

  agent          a LangGraphReactAgent with a scripted chat model, served through to_a2a (this
                 package's graph-agent executor: checks, the agent's typed event stream, status
                 updates with step metadata, the answer as a text artifact, completed)
  agent-tool     the same agent with one tool, which its model calls once before answering
                 (tool-call and tool-result status updates, two model calls)
  executor       the same executor around a graph agent that replays the events the ReAct
  executor-tool  agent's stream yielded for this request (the executor's own share, without the
                 graph run), under the SDK's own application
  sdk            the A2A SDK's own minimal executor: the answer as one agent message
  sdk-task       the SDK's TaskUpdater by hand: submitted, working, one text artifact, completed
                 (four events without messages or metadata: fewer than the served agent must send)
  sdk-same       the SDK's TaskUpdater and protocol types by hand sending the served agent's own
  sdk-same-tool  reply event for event (the same status texts, event metadata, answer artifact
                 and completed message; fresh ids, timestamps and times): like with like

Each round a client on the main thread sends REQUESTS streamed messages (message/stream, raw
JSON-RPC over httpx, 8 and then 64 in flight) to one application and reads every reply to its end.
The applications take their rounds in turn. Prints the events per request; the executor's own
share without HTTP and JSON (the replaying executors and the like-with-like baselines under the
SDK's request handler called in process); and, for the served applications, best of ROUNDS,
requests per second (wall clock) and milliseconds of server-thread CPU per request, and the ratios
of the served roads to the SDK baselines.
"""

import asyncio
import gc
import json
import logging
import pathlib
import socket
import sys
import threading
import time
import uuid
from datetime import datetime, timezone

TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(TESTS / "a2a" / "server"))

import httpx  # noqa: E402
import uvicorn  # noqa: E402
from a2a.server.agent_execution import AgentExecutor  # noqa: E402
from a2a.server.apps import A2AStarletteApplication  # noqa: E402
from a2a.server.request_handlers import DefaultRequestHandler  # noqa: E402
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater  # noqa: E402
from a2a.types import (  # noqa: E402
    Message,
    MessageSendParams,
    Part,
    Role,
    TaskArtifactUpdateEvent,
    TaskStatus,
    TaskStatusUpdateEvent,
    TextPart,
)
from a2a.utils import get_message_text, new_agent_text_message, new_text_artifact  # noqa: E402
from a2a_servers import agent_card  # noqa: E402
from scripted_agents import ScriptedGraphAgent  # noqa: E402
from langchain_core.messages import ToolMessage  # noqa: E402
from langchain_core.tools import tool  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402

from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor  # noqa: E402
from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent  # noqa: E402

ANSWER = "The result is 3."
REQUESTS = 200
ROUNDS = 5


class AnsweringModel(ScriptedChatModel):
    """Answers every call with the same final answer (records nothing, so memory stays flat)."""

    def _next_response(self, messages, kwargs):
        return final_answer(ANSWER)


class ToolThenAnswerModel(ScriptedChatModel):
    """Asks for one tool call, then answers once the tool's result is in."""

    def _next_response(self, messages, kwargs):
        if isinstance(messages[-1], ToolMessage):
            return final_answer(ANSWER)
        return tool_call_message(("add", {"a": 1, "b": 2}))


@tool
async def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


class MinimalExecutor(AgentExecutor):
    async def execute(self, context, event_queue):
        await event_queue.enqueue_event(new_agent_text_message(ANSWER))

    async def cancel(self, context, event_queue):
        raise NotImplementedError


class TaskExecutor(AgentExecutor):
    async def execute(self, context, event_queue):
        updater = TaskUpdater(event_queue, context.task_id, context.context_id)
        if not context.current_task:
            await updater.submit()
        await updater.start_work()
        await updater.add_artifact([Part(root=TextPart(text=ANSWER))], name="final_response", last_chunk=True)
        await updater.complete()

    async def cancel(self, context, event_queue):
        raise NotImplementedError


class SameEventsExecutor(AgentExecutor):
    """The SDK's TaskUpdater and protocol types by hand, sending what the served agent sends for the
    request: after submitted and working, its status updates with their texts and event metadata,
    its answer artifact and its completed status, each with fresh ids, timestamp and elapsed time."""

    def __init__(self, reply):
        self.reply = reply  # the agent's reply to one request, as the SDK's event objects

    async def execute(self, context, event_queue):
        updater = TaskUpdater(event_queue, context.task_id, context.context_id)
        if not context.current_task:
            await updater.submit()
        await updater.start_work()
        start = time.monotonic()
        for sent in self.reply[2:]:
            metadata = dict(sent.metadata)
            metadata["time"] = time.monotonic() - start
            if isinstance(sent, TaskArtifactUpdateEvent):
                artifact = new_text_artifact(name=sent.artifact.name, description=sent.artifact.description,
                                             text=ANSWER)
                event = TaskArtifactUpdateEvent(taskId=context.task_id, contextId=context.context_id,
                                                artifact=artifact, append=sent.append, lastChunk=sent.lastChunk,
                                                metadata=metadata)
            else:
                text = get_message_text(sent.status.message)
                message = new_agent_text_message(text, context_id=context.context_id, task_id=context.task_id)
                status = TaskStatus(state=sent.status.state, message=message,
                                    timestamp=datetime.now(timezone.utc).isoformat())
                event = TaskStatusUpdateEvent(taskId=context.task_id, contextId=context.context_id,
                                              final=sent.final, status=status, metadata=metadata)
            await event_queue.enqueue_event(event)

    async def cancel(self, context, event_queue):
        raise NotImplementedError


async def reply_of(executor, handler=None):
    """The events an executor sends for one request, read from the SDK's request handler."""
    handler = handler or DefaultRequestHandler(agent_executor=executor, task_store=InMemoryTaskStore())
    message = Message(role=Role.user, parts=[Part(root=TextPart(text="What is 1 + 2?"))], messageId=str(uuid.uuid4()))
    return [event async for event in handler.on_message_send_stream(MessageSendParams(message=message))]


class ServerThread:
    """One event loop in its own thread; its CPU clock is read from the client thread."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        def run():
            self.clock = time.pthread_getcpuclockid(threading.get_ident())
            asyncio.set_event_loop(self.loop)
            ready.set()
            self.loop.run_forever()

        threading.Thread(target=run, name="a2a-bench-server", daemon=True).start()
        ready.wait()

    def cpu(self) -> float:
        return time.clock_gettime(self.clock)

    def serve(self, build_app):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{sock.getsockname()[1]}/"
        card = agent_card(url, name="Bench")
        server = uvicorn.Server(uvicorn.Config(build_app(card), log_level="warning", lifespan="off",
                                               access_log=False))
        asyncio.run_coroutine_threadsafe(server.serve(sockets=[sock]), self.loop)
        while not server.started:
            time.sleep(0.01)
        return url


def sdk_app(executor):
    def build(card):
        handler = DefaultRequestHandler(agent_executor=executor, task_store=InMemoryTaskStore())
        return A2AStarletteApplication(agent_card=card, http_handler=handler).build()

    return build


def body(text):
    message = {"role": "user", "parts": [{"kind": "text", "text": text}], "messageId": str(uuid.uuid4())}
    return json.dumps({"jsonrpc": "2.0", "id": str(uuid.uuid4()), "method": "message/stream",
                       "params": {"message": message}})


async def one_request(client, url):
    answer = []
    async with client.stream("POST", url, content=body("What is 1 + 2?"),
                             headers={"Content-Type": "application/json", "Accept": "text/event-stream"}) as reply:
        async for line in reply.aiter_lines():
            if line.startswith("data:"):
                result = json.loads(line[5:])["result"]
                parts = result.get("parts") or (result.get("artifact") or {}).get("parts") or []
                answer.extend(p.get("text", "") for p in parts)
    return "".join(answer)


async def round_trip(url, requests, concurrency):
    limits = httpx.Limits(max_connections=concurrency, max_keepalive_connections=concurrency)
    async with httpx.AsyncClient(timeout=60, limits=limits) as client:
        queue = list(range(requests))

        async def worker():
            while queue:
                queue.pop()
                text = await one_request(client, url)
                assert text.endswith(ANSWER), text

        await asyncio.gather(*(worker() for _ in range(concurrency)))


def measure(server, urls, concurrency):
    """Best round of each application, the rounds taken in turn so that drift in the machine's load
    reaches every application alike."""
    for url in urls.values():
        asyncio.run(round_trip(url, 20, concurrency))  # warm up
    best = {name: (0.0, float("inf")) for name in urls}
    for _ in range(ROUNDS):
        for name, url in urls.items():
            # Earlier rounds' tasks stay in the task stores: freeze them, so that every round's
            # collections scan only what that round made.
            gc.collect()
            gc.freeze()
            cpu0, wall0 = server.cpu(), time.perf_counter()
            asyncio.run(round_trip(url, REQUESTS, concurrency))
            wall, cpu = time.perf_counter() - wall0, server.cpu() - cpu0
            best_rps, best_cpu = best[name]
            best[name] = (max(best_rps, REQUESTS / wall), min(best_cpu, cpu / REQUESTS * 1000))
    return best


class ReplayingAgent(ScriptedGraphAgent):
    """A graph agent whose event stream yields recorded events, one shallow copy each (the
    executor reads events and changes none of them)."""

    async def arun_a2a_stream(self, query, **kwargs):
        for event in self.recorded:
            yield dict(event)


def replaying_executor(agent):
    """The executor around a graph agent that replays what `agent`'s stream yields for the request."""

    async def record():
        return [event async for event in agent.arun_a2a_stream("What is 1 + 2?")]

    replaying = ReplayingAgent.make(name="bench_agent")
    replaying.recorded = asyncio.run(record())
    return LangGraphA2AExecutor(replaying)


def handler_cpu(executors, requests=200, rounds=7):
    """Milliseconds of CPU per request of each executor under the SDK's request handler called in
    this thread, without HTTP or JSON (best round, the executors' rounds taken in turn)."""
    handlers = {name: DefaultRequestHandler(agent_executor=executor, task_store=InMemoryTaskStore())
                for name, executor in executors.items()}

    async def serve(handler, count):
        for _ in range(count):
            await reply_of(None, handler)

    for handler in handlers.values():
        asyncio.run(serve(handler, 20))  # warm up
    best = dict.fromkeys(handlers, float("inf"))
    for _ in range(rounds):
        for name, handler in handlers.items():
            gc.collect()
            gc.freeze()
            cpu0 = time.process_time()
            asyncio.run(serve(handler, requests))
            best[name] = min(best[name], (time.process_time() - cpu0) / requests * 1000)
    return best


# (served road, baseline) pairs whose CPU ratios are printed.
RATIOS = (("agent", "sdk-task"), ("agent", "sdk-same"), ("agent-tool", "sdk-task"), ("agent-tool", "sdk-same-tool"),
          ("executor", "sdk-same"), ("executor-tool", "sdk-same-tool"))


def main():
    logging.getLogger("httpx").setLevel(logging.WARNING)
    server = ServerThread()
    agent = LangGraphReactAgent(name="bench_agent", instruction="Answer.", model=AnsweringModel())
    tool_agent = LangGraphReactAgent(name="bench_agent", instruction="Answer.", model=ToolThenAnswerModel(),
                                     tools=[add])
    reply = asyncio.run(reply_of(LangGraphA2AExecutor(agent)))
    tool_reply = asyncio.run(reply_of(LangGraphA2AExecutor(tool_agent)))
    urls = {
        "agent": server.serve(agent.to_a2a),
        "agent-tool": server.serve(tool_agent.to_a2a),
        "executor": server.serve(sdk_app(replaying_executor(agent))),
        "executor-tool": server.serve(sdk_app(replaying_executor(tool_agent))),
        "sdk": server.serve(sdk_app(MinimalExecutor())),
        "sdk-task": server.serve(sdk_app(TaskExecutor())),
        "sdk-same": server.serve(sdk_app(SameEventsExecutor(reply))),
        "sdk-same-tool": server.serve(sdk_app(SameEventsExecutor(tool_reply))),
    }
    print(f"events per request: agent {len(reply)}, agent-tool {len(tool_reply)}, sdk-task 4, "
          f"sdk-same {len(reply)}, sdk-same-tool {len(tool_reply)}")
    # The agent's per-run log lines go to stderr like any served agent's; keep them out of the timing.
    logging.getLogger().setLevel(logging.WARNING)
    cpu = handler_cpu({"executor": replaying_executor(agent), "executor-tool": replaying_executor(tool_agent),
                       "sdk-same": SameEventsExecutor(reply), "sdk-same-tool": SameEventsExecutor(tool_reply)})
    print("Executor alone, the SDK's request handler called in process (no HTTP, no JSON), best round:")
    for name, base in (("executor", "sdk-same"), ("executor-tool", "sdk-same-tool")):
        print(f"  {name:13s} {cpu[name]:7.3f} ms   {base:13s} {cpu[base]:7.3f} ms   "
              f"CPU per request ratio {cpu[name] / cpu[base]:.2f}")
    for concurrency in (8, 64):
        results = measure(server, urls, concurrency)
        print(f"A2A server: {REQUESTS} streamed requests x {ROUNDS} rounds, {concurrency} in flight, best round")
        for name, (rps, cpu) in results.items():
            print(f"  {name:13s} {rps:8.1f} requests/s   {cpu:7.3f} ms server CPU per request")
        for name, base in RATIOS:
            (rps, cpu), (base_rps, base_cpu) = results[name], results[base]
            print(f"  {name:13s} / {base:13s} requests/s ratio {rps / base_rps:.3f}   "
                  f"CPU per request ratio {cpu / base_cpu:.2f}")


if __name__ == "__main__":
    main()
