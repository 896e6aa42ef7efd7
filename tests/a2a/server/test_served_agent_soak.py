"""A served LangGraphReactAgent under load over HTTP on 127.0.0.1: rounds of concurrent streamed requests,
some cancelled with tasks/cancel and some dropped by their client, after which every stream and every stored
task is in order and nothing is left behind on the server.

Bounded in count (3 rounds of 200 requests) and in time (every wait is bounded); counts and states are
asserted, never durations.
"""

import asyncio
import json
import uuid

import httpx
import pytest
from langchain_core.messages import ToolMessage
from langchain_core.tools import StructuredTool

from scripted_agents import reactive_chat_model
from scripted_models import final_answer, tool_call_message
import a2a_servers
from served_apps import request_handler
from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent

ROUNDS, REQUESTS = 3, 200
TOOL_SECONDS = 0.3
TERMINAL = {"completed", "canceled", "failed", "rejected"}


class ToolRecord:
    def __init__(self):
        self.started = self.finished = self.cancelled = 0
        self.finished_for = []  # the request text of every tool run that ran to its end


def slow_tool(record):
    async def lookup(topic: str) -> str:
        """Look the topic up (slowly)."""
        record.started += 1
        try:
            await asyncio.sleep(TOOL_SECONDS)
        except asyncio.CancelledError:
            record.cancelled += 1
            raise
        record.finished += 1
        record.finished_for.append(topic)
        return "facts about soak"

    return StructuredTool.from_function(coroutine=lookup, name="lookup", description="Look the topic up (slowly).")


def decide(messages):
    last = messages[-1]
    if isinstance(last, ToolMessage):
        return final_answer(f"Answer: {last.content}.")
    return tool_call_message(("lookup", {"topic": messages[-1].content}))


def rpc(method, params):
    return {"jsonrpc": "2.0", "id": str(uuid.uuid4()), "method": method, "params": params}


def message_params(text):
    return {"message": {"role": "user", "parts": [{"kind": "text", "text": text}], "messageId": str(uuid.uuid4())}}


def is_tool_call(result):
    return bool((result.get("metadata") or {}).get("tool_info", {}).get("tool_calls"))


async def one_request(http, url, kind):
    """Streams one message; 'cancel' sends tasks/cancel at the tool call, 'drop' closes the stream there."""
    seen = {"kind": kind, "results": [], "cancel_reply": None, "task_id": None}
    async with http.stream("POST", url, json=rpc("message/stream", message_params(f"{kind} request")),
                           headers={"Accept": "text/event-stream"}) as response:
        async for line in response.aiter_lines():
            if not line.startswith("data:"):
                continue
            result = json.loads(line[5:])["result"]
            seen["results"].append(result)
            seen["task_id"] = seen["task_id"] or result.get("taskId") or result.get("id")
            if is_tool_call(result) and kind == "drop":
                return seen
            if is_tool_call(result) and kind == "cancel" and seen["cancel_reply"] is None:
                reply = await http.post(url, json=rpc("tasks/cancel", {"id": seen["task_id"]}))
                seen["cancel_reply"] = reply.json()
    return seen


def finals(seen):
    return [r for r in seen["results"] if r.get("final") is True]


async def on_loop(loop, coroutine):
    return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coroutine, loop))


async def server_tasks():
    return len([t for t in asyncio.all_tasks() if t is not asyncio.current_task()])


@pytest.fixture
def soak(served):
    record = ToolRecord()
    agent = LangGraphReactAgent(name="soak", instruction="Use the tool.", model=reactive_chat_model(decide),
                                tools=[slow_tool(record)])
    return served(agent, name="Soak"), record


async def test_rounds_of_streams_with_cancels_and_drops_leave_everything_in_order(soak):
    server, record = soak
    handler = request_handler(server)
    executor = handler.agent_executor
    server_loop = a2a_servers._ServerLoop.get()
    baseline = await on_loop(server_loop, server_tasks())

    everything = []
    limits = httpx.Limits(max_connections=2 * REQUESTS, max_keepalive_connections=0)
    async with httpx.AsyncClient(timeout=60, limits=limits) as http:
        for _ in range(ROUNDS):
            kinds = ["cancel" if i % 10 < 2 else "drop" if i % 10 == 2 else "normal" for i in range(REQUESTS)]
            everything += await asyncio.gather(*(one_request(http, server.url, kind) for kind in kinds))

        # Dropped requests settle in the background: wait (bounded) for the server's tables to empty.
        for _ in range(500):
            if not (handler._running_agents or handler._settling or handler._queue_manager._task_queue):
                break
            await asyncio.sleep(0.02)

        stored = {}
        for seen in everything:
            reply = await http.post(server.url, json=rpc("tasks/get", {"id": seen["task_id"]}))
            stored[seen["task_id"]] = reply.json()["result"]

    requests = ROUNDS * REQUESTS
    counts = {"completed": 0, "canceled": 0}
    for seen in everything:
        task = stored[seen["task_id"]]
        assert task["status"]["state"] in TERMINAL
        if seen["kind"] == "drop":
            # A drop that reaches the server after the answer finds the task done.
            assert task["status"]["state"] in ("canceled", "completed")
            continue
        [final] = finals(seen)
        assert seen["results"][-1] is final
        state = final["status"]["state"]
        assert task["status"]["state"] == state
        counts[state] += 1
        answers = [r for r in seen["results"] if r["kind"] == "artifact-update"]
        if seen["kind"] == "normal" or state == "completed":
            assert state == "completed"
            ids = [a["artifact"]["artifactId"] for a in answers]
            assert len(ids) == len(set(ids)) and len(task["artifacts"]) == len(set(ids))
            assert "".join(p["text"] for a in answers for p in a["artifact"]["parts"]) == "Answer: facts about soak."
        if seen["kind"] == "cancel":
            reply = seen["cancel_reply"]
            if state == "canceled":
                assert reply["result"]["status"]["state"] == "canceled"
            else:
                assert reply["error"]["code"] == -32002

    assert counts["completed"] + counts["canceled"] == requests - requests // 10
    # Every tool that started ended: it finished for the completed requests only, cancelled otherwise.
    # Every tool run has ended, and every completed request had its tool run to its end. (LangGraph lets a
    # few tool runs of cancelled graph runs go on to their end: a tool it has already started is not always
    # reached by the run's cancellation; those are counted, not hidden.)
    assert record.started == record.finished + record.cancelled
    assert record.finished_for.count("normal request") == requests * 7 // 10
    assert record.finished >= counts["completed"]  # a cancel that came too late found its task completed
    assert record.cancelled > 0

    assert handler._running_agents == {} and handler._settling == {}
    assert handler._queue_manager._task_queue == {}
    for table in ("_active_tasks", "_processed_artifacts", "_streaming_artifacts", "_streaming_artifact_ids",
                  "_task_start_times"):
        assert getattr(executor, table) == {}, table
    for _ in range(100):  # the last connections' tasks end shortly after the client closed them
        if await on_loop(server_loop, server_tasks()) <= baseline:
            break
        await asyncio.sleep(0.02)
    assert await on_loop(server_loop, server_tasks()) == baseline
