"""tasks/resubscribe over HTTP on 127.0.0.1: a client that drops its resubscribed stream leaves no tapped queue
behind, and the task, its first stream and its other subscribers go on to the end unaffected."""

import asyncio
import json
import uuid

import httpx

from bounds import scaled
from scripted_agents import Gate, ScriptedGraphAgent, final_event, status_event
from served_apps import PackageApp
from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor


def rpc(method, params):
    return {"jsonrpc": "2.0", "id": str(uuid.uuid4()), "method": method, "params": params}


def gated_agent(gate):
    return ScriptedGraphAgent.make(lambda q, kw: [status_event("Waiting"), gate, status_event("Going on"), 0.01,
                                                  final_event("Done.")])


async def results(response):
    return [json.loads(line[5:])["result"] async for line in response.aiter_lines() if line.startswith("data:")]


async def until(condition):
    for _ in range(500):
        if condition():
            return True
        await asyncio.sleep(0.01)
    return condition()


async def test_a_dropped_resubscription_leaves_no_tap_and_the_others_go_on(served):
    gate = Gate()
    app = PackageApp(LangGraphA2AExecutor(gated_agent(gate)))
    server = served(app)
    message = {"role": "user", "parts": [{"kind": "text", "text": "go"}], "messageId": str(uuid.uuid4())}
    async with httpx.AsyncClient(timeout=scaled(30)) as http:
        async with http.stream("POST", server.url, json=rpc("message/stream", {"message": message})) as first:
            lines = first.aiter_lines()
            seen = []
            async for line in lines:
                if line.startswith("data:"):
                    seen.append(json.loads(line[5:])["result"])
                    break
            task_id = seen[0].get("taskId") or seen[0]["id"]
            handler = app.handler
            queue = handler._queue_manager._task_queue[task_id]

            def resubscribe():
                return http.stream("POST", server.url, json=rpc("tasks/resubscribe", {"id": task_id}))

            async with resubscribe() as staying:
                async with resubscribe():
                    assert await until(lambda: len(queue._children) == 2)
                # That stream is closed, the other one stays.
                assert await until(lambda: len(queue._children) == 1)

                gate.open()
                rest = asyncio.create_task(results(staying))
                seen += [json.loads(line[5:])["result"] async for line in lines if line.startswith("data:")]
                resubscribed = await rest

        for stream in (seen, resubscribed):
            finals = [r for r in stream if r.get("final") is True]
            assert len(finals) == 1 and stream[-1] is finals[0] and finals[0]["status"]["state"] == "completed"
        assert any(r.get("status", {}).get("message", {}).get("parts", [{}])[0].get("text") == "Going on"
                   for r in resubscribed)
        assert await until(lambda: not (handler._running_agents or handler._settling
                                        or handler._queue_manager._task_queue))
        stored = (await http.post(server.url, json=rpc("tasks/get", {"id": task_id}))).json()["result"]
        assert stored["status"]["state"] == "completed"
