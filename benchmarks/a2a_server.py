"""Requests per second and CPU per request of an agent served over A2A.

Three A2A applications on the same uvicorn (one server event loop in one thread, one socket
each), all answering every streamed message with the same text, "The result is 3.":

  agent     a LangGraphReactAgent with a scripted chat model, served through to_a2a (this
            package's graph-agent executor: checks, the agent's typed event stream, status
            updates with step metadata, the answer as a text artifact, completed)
  agent-tool the same agent with one tool, which its model calls once before answering
            (tool-call and tool-result status updates, two model calls)
  executor  the same executor around a graph agent that replays the events the ReAct agent's
            stream yielded for this request (the executor's own share, without the graph run)
  sdk       the A2A SDK's own minimal executor: the answer as one agent message
  sdk-task  the SDK's TaskUpdater the same way by hand: submitted, working, one text
            artifact, completed (the protocol shape the agent's reply has)

Each round a client on the main thread sends REQUESTS streamed messages (message/stream, raw
JSON-RPC over httpx, 8 and then 64 in flight) to one application and reads every reply to its end.
Prints, best of ROUNDS, requests per second (wall clock) and milliseconds of server-thread CPU
per request, and the ratios of the agent to the two SDK baselines.
"""

import asyncio
import copy
import json
import logging
import pathlib
import socket
import sys
import threading
import time
import uuid

TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(TESTS / "a2a" / "server"))

import httpx  # noqa: E402
import uvicorn  # noqa: E402
from a2a.server.agent_execution import AgentExecutor  # noqa: E402
from a2a.server.apps import A2AStarletteApplication  # noqa: E402
from a2a.server.request_handlers import DefaultRequestHandler  # noqa: E402
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater  # noqa: E402
from a2a.types import Part, TextPart  # noqa: E402
from a2a.utils import new_agent_text_message  # noqa: E402
from a2a_servers import agent_card  # noqa: E402
from scripted_agents import ScriptedGraphAgent  # noqa: E402
from langchain_core.messages import ToolMessage  # noqa: E402
from langchain_core.tools import tool  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402

from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor  # noqa: E402
from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent  # noqa: E402

ANSWER = "The result is 3."
REQUESTS = 300
ROUNDS = 3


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


def measure(server, url, concurrency):
    asyncio.run(round_trip(url, 20, concurrency))  # warm up
    best_rps, best_cpu = 0.0, float("inf")
    for _ in range(ROUNDS):
        cpu0, wall0 = server.cpu(), time.perf_counter()
        asyncio.run(round_trip(url, REQUESTS, concurrency))
        wall, cpu = time.perf_counter() - wall0, server.cpu() - cpu0
        best_rps = max(best_rps, REQUESTS / wall)
        best_cpu = min(best_cpu, cpu / REQUESTS * 1000)
    return best_rps, best_cpu


def main():
    logging.getLogger("httpx").setLevel(logging.WARNING)
    server = ServerThread()
    agent = LangGraphReactAgent(name="bench_agent", instruction="Answer.", model=AnsweringModel())

    async def record():
        return [event async for event in agent.arun_a2a_stream("What is 1 + 2?")]

    recorded = asyncio.run(record())
    replaying = ScriptedGraphAgent.make(lambda query, kwargs: copy.deepcopy(recorded), name="bench_agent")
    urls = {
        "agent": server.serve(agent.to_a2a),
        "agent-tool": server.serve(LangGraphReactAgent(name="bench_agent", instruction="Answer.",
                                                       model=ToolThenAnswerModel(), tools=[add]).to_a2a),
        "executor": server.serve(sdk_app(LangGraphA2AExecutor(replaying))),
        "sdk": server.serve(sdk_app(MinimalExecutor())),
        "sdk-task": server.serve(sdk_app(TaskExecutor())),
    }
    # The agent's per-run log lines go to stderr like any served agent's; keep them out of the timing.
    logging.getLogger().setLevel(logging.WARNING)
    for concurrency in (8, 64):
        results = {name: measure(server, url, concurrency) for name, url in urls.items()}
        print(f"A2A server: {REQUESTS} streamed requests x {ROUNDS} rounds, {concurrency} in flight, best round")
        for name, (rps, cpu) in results.items():
            print(f"  {name:10s} {rps:8.1f} requests/s   {cpu:7.3f} ms server CPU per request")
        for name, base in (("agent", "sdk"), ("agent", "sdk-task"), ("agent-tool", "sdk-task"),
                           ("executor", "sdk-task")):
            (rps, cpu), (base_rps, base_cpu) = results[name], results[base]
            print(f"  {name} / {base:8s} requests/s ratio {rps / base_rps:.3f}   "
                  f"CPU per request ratio {cpu / base_cpu:.2f}")


if __name__ == "__main__":
    main()
