"""tasks/cancel racing a served task's completion, or the answer to a task waiting for input, over HTTP on
127.0.0.1: whichever wins, the stream has one final event and the stored task and the cancel's answer agree
with it."""

import asyncio
import collections
import json
import uuid

import httpx
import pytest
from a2a.server.agent_execution import AgentExecutor
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.types import Part, TaskState, TextPart

from bounds import scaled
import a2a_calls
from a2a_servers import events as ev
from scripted_agents import ScriptedGraphAgent, chunk_event, final_event, status_event
from served_apps import PackageApp, asking_executor
from vesk_agents.a2a.server.base_executor import BaseA2AExecutor
from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor
from vesk_agents.a2a.server.served_app import _RequestHandler

NOT_CANCELABLE, INVALID_PARAMS = -32002, -32602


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
    async with httpx.AsyncClient(timeout=scaled(30)) as http:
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


class RecordingStore(InMemoryTaskStore):
    """The SDK's in-memory store, keeping the state of every save by task id."""

    def __init__(self):
        super().__init__()
        self.writes = collections.defaultdict(list)

    async def save(self, task):
        self.writes[task.id].append(task.status.state.value)
        await super().save(task)


class AskingAgentExecutor(BaseA2AExecutor):
    """Asks which one on a new task; answers the follow-up as the package's executors run an agent,
    so that a cancel stops the answer's processing."""

    async def execute(self, context, event_queue):
        updater = TaskUpdater(event_queue, context.task_id, context.context_id)
        if context.current_task is None:
            await updater.submit()
            await updater.update_status(TaskState.input_required, message=updater.new_agent_message(
                [Part(root=TextPart(text="Which one?"))]), final=True)
            return
        await updater.start_work()

        async def answer():
            await asyncio.sleep(0.01)  # work a cancel may stop or find done
            await updater.add_artifact([Part(root=TextPart(text="You chose: " + context.get_user_input()))])
            await updater.complete()

        await self._execute_agent_processing(answer(), updater, context.task_id, context.context_id)


async def ask(http, url, from_stream):
    """A task waiting for input: (task id, context id, the question's stream read to its end, or None),
    either once the question's request has settled, or as soon as its stream delivers the question
    (the request may still be settling)."""
    message = {"role": "user", "parts": [{"kind": "text", "text": "pick one"}], "messageId": str(uuid.uuid4())}
    if not from_stream:
        task = (await http.post(url, json=rpc("message/send", {"message": message}))).json()["result"]
        assert task["status"]["state"] == "input-required"
        return task["id"], task["contextId"], None
    asked = asyncio.get_running_loop().create_future()

    async def read():
        async with http.stream("POST", url, json=rpc("message/stream", {"message": message})) as response:
            async for line in response.aiter_lines():
                event = json.loads(line[5:])["result"] if line.startswith("data:") else {}
                if event.get("final"):
                    assert event["status"]["state"] == "input-required"
                    asked.set_result((event["taskId"], event["contextId"]))

    reading = asyncio.create_task(read())
    await asyncio.wait([asked, reading], return_when=asyncio.FIRST_COMPLETED)
    if not asked.done():
        reading.result()  # what ended the stream before the question
        raise AssertionError("the question never came")
    return *asked.result(), reading


async def follow_up(http, url, method, task_id, context_id):
    """The follow-up's outcome: ("refused", error) or (its final state, its results)."""
    message = {"role": "user", "parts": [{"kind": "text", "text": "the second"}], "messageId": str(uuid.uuid4()),
               "taskId": task_id, "contextId": context_id}
    body = rpc(method, {"message": message})
    if method == "message/send":
        reply = (await http.post(url, json=body)).json()
        return ("refused", reply["error"]) if "error" in reply else (reply["result"]["status"]["state"], [reply])
    items = []
    async with http.stream("POST", url, json=body) as response:
        if not response.headers["content-type"].startswith("text/event-stream"):
            return "refused", json.loads(await response.aread())["error"]
        async for line in response.aiter_lines():
            if line.startswith("data:"):
                items.append(json.loads(line[5:]))
    # A refusal after a wait for the task comes as the stream's one event.
    if len(items) == 1 and "error" in items[0]:
        return "refused", items[0]["error"]
    assert all("result" in item for item in items), items
    finals = [item["result"] for item in items if item["result"].get("final")]
    assert len(finals) == 1 and items[-1]["result"] is finals[0], items
    return finals[0]["status"]["state"], items


def answers(result):
    return [p["text"] for a in result.get("artifacts") or [] for p in a["parts"]]


@pytest.mark.parametrize("from_stream", [False, True], ids=["after the question", "as the question arrives"])
@pytest.mark.parametrize("executor", [asking_executor, AskingAgentExecutor], ids=["scripted executor", "package executor"])
@pytest.mark.parametrize("method", ["message/stream", "message/send"])
async def test_a_cancel_racing_the_answer_to_a_question_has_one_outcome(served, method, executor, from_stream):
    # The cancel and the follow-up go together, 20 pairs at once. Either the cancel wins (the task
    # stays canceled; the follow-up is refused as sent to a finished task, or its run is stopped
    # and it ends canceled; no answer is stored), or the follow-up's run completes first and the
    # cancel is refused as too late. A final state once stored is never written over.
    store = RecordingStore()
    server = served(PackageApp(executor(), task_store=store))
    async with httpx.AsyncClient(timeout=scaled(30)) as http:

        async def pair(cancel_first):
            task_id, context_id, question = await ask(http, server.url, from_stream)
            requests = [http.post(server.url, json=rpc("tasks/cancel", {"id": task_id})),
                        follow_up(http, server.url, method, task_id, context_id)]
            done = await asyncio.gather(*(requests if cancel_first else requests[::-1]))
            cancel, answered = done if cancel_first else done[::-1]
            if question is not None:
                await question
            return task_id, cancel.json(), answered

        pairs = await asyncio.gather(*(pair(cancel_first=n % 2 == 0) for n in range(20)))
        for task_id, cancel, (outcome, detail) in pairs:
            stored = (await http.post(server.url, json=rpc("tasks/get", {"id": task_id}))).json()["result"]
            state = stored["status"]["state"]
            if state == "canceled":
                assert cancel["result"]["status"]["state"] == "canceled"
                if outcome == "refused":
                    assert (detail["code"], detail["message"]) == (
                        INVALID_PARAMS, f"Task {task_id} is in terminal state: canceled")
                else:
                    assert outcome == "canceled"
                assert not any(text.startswith("You chose") for text in answers(stored))
            else:
                assert state == "completed" and outcome == "completed"
                assert cancel["error"]["code"] == NOT_CANCELABLE
                assert answers(stored) == ["You chose: the second"]
            writes = store.writes[task_id]
            first_final = next(i for i, s in enumerate(writes) if s in ("completed", "canceled", "failed"))
            assert set(writes[first_final:]) == {state}, writes


class ReportsPastItsEnd(AgentExecutor):
    """Reports the task completed, then goes on until it is stopped, and reports that too."""

    def __init__(self):
        self.reported = asyncio.Event()

    async def execute(self, context, event_queue):
        await event_queue.enqueue_event(ev.status(context, TaskState.working, "Thinking"))
        await event_queue.enqueue_event(ev.status(context, TaskState.completed, final=True))
        self.reported.set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            await event_queue.enqueue_event(ev.status(context, TaskState.canceled, final=True))
            raise

    async def cancel(self, context, event_queue):
        raise AssertionError("no cancel request is made")


async def test_a_stream_dropped_before_its_final_report_is_read_keeps_the_stored_final_state():
    # The client goes away after the run reported completed but before its stream read that report:
    # the run is stopped and reports canceled, and the abandoned request stores what the run sent;
    # the completed state stays.
    executor, store = ReportsPastItsEnd(), RecordingStore()
    handler = _RequestHandler(agent_executor=executor, task_store=store)
    stream = handler.on_message_send_stream(a2a_calls.message_params("hello"))
    first = await anext(stream)
    settled = handler._settling[first.taskId]
    await asyncio.wait_for(executor.reported.wait(), scaled(30))
    await stream.aclose()
    await asyncio.wait_for(settled, scaled(30))
    assert (await store.get(first.taskId)).status.state == TaskState.completed
    assert store.writes[first.taskId][-1] == "completed"
    assert handler._settling == {} and handler._running_agents == {}
