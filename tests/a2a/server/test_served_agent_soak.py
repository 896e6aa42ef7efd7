"""A served LangGraphReactAgent under load over HTTP on 127.0.0.1: rounds of concurrent streamed requests,
some cancelled with tasks/cancel (once or twice), some dropped by their client (some while a cancel is under
way), after which every stream and every stored task is in order, the tool of every cancelled or dropped
request was cancelled or never started, and nothing is left behind on the server.

Bounded in count (3 rounds of 200 requests) and in time (every wait is bounded); counts and states are
asserted, never durations.
"""

import asyncio
import json
import time
import uuid

import httpx
import pytest
from langchain_core.messages import ToolMessage
from langchain_core.tools import StructuredTool

from bounds import scaled
from scripted_agents import reactive_chat_model
from scripted_models import final_answer, tool_call_message
import a2a_servers
from served_apps import request_handler
from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent

ROUNDS, REQUESTS = 3, 200
TOOL_SECONDS = 0.3
# The tool of a request that is cancelled or dropped waits for its cancellation; this bound only keeps a
# cancellation that never arrives from holding the server for ever (the test then fails on its checks).
UNTIL_CANCELLED = scaled(30)
TERMINAL = {"completed", "canceled", "failed", "rejected"}


class ToolRecord:
    def __init__(self):
        self.outcome = {}  # request text -> "started", "cancelled" or "finished"

    def count(self, outcome):
        return sum(1 for value in self.outcome.values() if value == outcome)


def slow_tool(record):
    async def lookup(topic: str) -> str:
        """Look the topic up (slowly)."""
        record.outcome[topic] = "started"
        try:
            await asyncio.sleep(TOOL_SECONDS if topic.startswith("normal") else UNTIL_CANCELLED)
        except asyncio.CancelledError:
            record.outcome[topic] = "cancelled"
            raise
        record.outcome[topic] = "finished"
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


def kind_of(index):
    return {0: "cancel", 1: "cancel twice", 10: "cancel", 11: "cancel twice", 2: "drop",
            12: "cancel and drop"}.get(index % 20, "normal")


async def one_request(http, url, kind, text):
    """Streams one message and acts at its tool call: 'cancel' sends tasks/cancel (twice at once for
    'cancel twice') and reads on, 'drop' closes the stream, 'cancel and drop' sends tasks/cancel and
    closes the stream without waiting for the answer."""
    seen = {"kind": kind, "text": text, "results": [], "cancel_replies": [], "task_id": None}

    async def cancel():
        return (await http.post(url, json=rpc("tasks/cancel", {"id": seen["task_id"]}))).json()

    cancelling = None
    async with http.stream("POST", url, json=rpc("message/stream", message_params(text)),
                           headers={"Accept": "text/event-stream"}) as response:
        async for line in response.aiter_lines():
            if not line.startswith("data:"):
                continue
            result = json.loads(line[5:])["result"]
            seen["results"].append(result)
            seen["task_id"] = seen["task_id"] or result.get("taskId") or result.get("id")
            if not is_tool_call(result) or kind == "normal" or seen["cancel_replies"]:
                continue
            if kind == "drop":
                break
            if kind == "cancel and drop":
                cancelling = asyncio.create_task(cancel())
                break
            seen["cancel_replies"] = await asyncio.gather(*(cancel() for _ in range(2 if kind == "cancel twice" else 1)))
    if cancelling is not None:
        seen["cancel_replies"] = [await cancelling]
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
    limits = httpx.Limits(max_connections=3 * REQUESTS, max_keepalive_connections=0)
    async with httpx.AsyncClient(timeout=scaled(60), limits=limits) as http:
        for round_ in range(ROUNDS):
            everything += await asyncio.gather(*(one_request(http, server.url, kind_of(i), f"{kind_of(i)} {round_}.{i}")
                                                 for i in range(REQUESTS)))

        # Dropped requests settle in the background: wait (bounded) for the server's tables to empty.
        settling_ends = time.monotonic() + scaled(10)
        while time.monotonic() < settling_ends:
            if not (handler._running_agents or handler._settling or handler._queue_manager._task_queue):
                break
            await asyncio.sleep(0.02)

        stored = {}
        for seen in everything:
            reply = await http.post(server.url, json=rpc("tasks/get", {"id": seen["task_id"]}))
            stored[seen["task_id"]] = reply.json()["result"]

    for seen in everything:
        task = stored[seen["task_id"]]
        state = task["status"]["state"]
        tool = record.outcome.get(seen["text"])
        if seen["kind"] == "normal":
            [final] = finals(seen)
            assert seen["results"][-1] is final and final["status"]["state"] == state == "completed"
            answers = [r for r in seen["results"] if r["kind"] == "artifact-update"]
            ids = [a["artifact"]["artifactId"] for a in answers]
            assert len(ids) == len(set(ids)) and len(task["artifacts"]) == len(set(ids))
            assert "".join(p["text"] for a in answers for p in a["artifact"]["parts"]) == "Answer: facts about soak."
            assert tool == "finished"
            continue
        # The agent's work ends with the request: its tool never started, or it was cancelled.
        assert state == "canceled", seen["kind"]
        assert tool in (None, "cancelled"), (seen["kind"], tool)
        if "drop" not in seen["kind"]:
            [final] = finals(seen)
            assert seen["results"][-1] is final and final["status"]["state"] == "canceled"
        replies = seen["cancel_replies"]
        # A cancel that comes after another (or after the drop) has ended the task finds it canceled.
        assert all(r.get("result", {}).get("status", {}).get("state") == "canceled" or r["error"]["code"] == -32002
                   for r in replies), replies
        if seen["kind"] in ("cancel", "cancel twice"):
            assert any("result" in r for r in replies), replies

    assert record.count("finished") == sum(1 for i in range(REQUESTS) if kind_of(i) == "normal") * ROUNDS
    assert record.count("started") == 0 and record.count("cancelled") > 0

    assert handler._running_agents == {} and handler._settling == {}
    assert handler._queue_manager._task_queue == {}
    for table in ("_active_tasks", "_processed_artifacts", "_streaming_artifacts", "_streaming_artifact_ids",
                  "_task_start_times"):
        assert getattr(executor, table) == {}, table
    closing_ends = time.monotonic() + scaled(2)  # the last connections' tasks end shortly after the client closed them
    while time.monotonic() < closing_ends:
        if await on_loop(server_loop, server_tasks()) <= baseline:
            break
        await asyncio.sleep(0.02)
    assert await on_loop(server_loop, server_tasks()) == baseline
