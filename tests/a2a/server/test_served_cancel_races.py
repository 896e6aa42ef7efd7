"""tasks/cancel racing a served task's completion, over HTTP on 127.0.0.1: whichever wins, the stream has one
final event and the stored task and the cancel's answer agree with it."""

import asyncio
import json
import uuid

import httpx

from scripted_agents import ScriptedGraphAgent, chunk_event, final_event, status_event
from served_apps import PackageApp
from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor

NOT_CANCELABLE = -32002


def rpc(method, params):
    return {"jsonrpc": "2.0", "id": str(uuid.uuid4()), "method": method, "params": params}


def racing_agent():
    # Short pauses between the events, so cancels land before, during and after the final answer.
    return ScriptedGraphAgent.make(lambda q, kw: [status_event("Thinking"), 0.03, chunk_event("An "), 0.03,
                                                  chunk_event("answer"), 0.03, final_event(".")])


async def stream_with_cancel(http, url, after_events, delay):
    message = {"role": "user", "parts": [{"kind": "text", "text": "race"}], "messageId": str(uuid.uuid4())}
    results, cancel = [], None

    async def cancel_later(task_id):
        await asyncio.sleep(delay)
        return (await http.post(url, json=rpc("tasks/cancel", {"id": task_id}))).json()

    async with http.stream("POST", url, json=rpc("message/stream", {"message": message})) as response:
        async for line in response.aiter_lines():
            if line.startswith("data:"):
                results.append(json.loads(line[5:])["result"])
                if len(results) == after_events:
                    cancel = asyncio.create_task(cancel_later(results[0].get("taskId") or results[0]["id"]))
    return results, await cancel


async def test_a_cancel_racing_the_completion_leaves_one_consistent_final_state(served):
    server = served(PackageApp(LangGraphA2AExecutor(racing_agent())))
    async with httpx.AsyncClient(timeout=30) as http:
        runs = await asyncio.gather(*(stream_with_cancel(http, server.url, after, delay)
                                      for after in (1, 2, 3, 4, 5) for delay in (0, 0.01, 0.03, 0.06)
                                      for _ in range(2)))
        for results, reply in runs:
            finals = [r for r in results if r.get("final") is True]
            assert len(finals) == 1 and results[-1] is finals[0]
            state = finals[0]["status"]["state"]
            assert state in ("completed", "canceled")
            stored = (await http.post(server.url, json=rpc("tasks/get", {"id": finals[0]["taskId"]}))).json()
            assert stored["result"]["status"]["state"] == state
            if state == "canceled":
                assert reply["result"]["status"]["state"] == "canceled"
            else:
                assert reply["error"]["code"] == NOT_CANCELABLE
    # Which side wins each race depends on the machine's timing; every run,
    # whichever way it went, must leave the one consistent state checked above.
