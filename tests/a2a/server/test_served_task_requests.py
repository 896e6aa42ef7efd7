"""The tasks of a served LangGraphReactAgent and a served GoogleADKAgent, over HTTP on 127.0.0.1 (raw
JSON-RPC and the A2A SDK's own client): a task runs one message at a time, a refused message leaves
the stored task as it was, a task asking for input takes its answer, and tasks/get and the
push-notification methods answer as A2A says.

The agents' one tool, `hold`, waits until the test lets it go, so a task stays working for as long
as a test needs it to.
"""

import asyncio
import queue
import re
import uuid

import pytest
from a2a.types import (
    GetTaskPushNotificationConfigRequest,
    PushNotificationConfig,
    SetTaskPushNotificationConfigRequest,
    TaskIdParams,
    TaskPushNotificationConfig,
    TaskState,
)

from bounds import scaled
import a2a_calls
from scripted_agents import reactive_chat_model
from served_apps import PackageApp, asking_executor

ADK_MODEL = "scripted-task-requests"
INVALID_PARAMS, PUSH_NOT_SUPPORTED = -32602, -32003


class Holds:
    """The calls of the agents' `hold` tool, each held until the test lets it go. The tool runs on
    the servers' loop, the test on its own: a call is handed over through a thread-safe queue."""

    def __init__(self):
        self.labels = []
        self._calls = queue.Queue()
        self._gates = []

    def tool(self):
        async def hold(label: str) -> str:
            """Hold the label until released, then give it back."""
            gate = (asyncio.get_running_loop(), asyncio.Event())
            self._gates.append(gate)
            self.labels.append(label)
            self._calls.put(gate)
            await gate[1].wait()
            return label

        return hold

    async def next_call(self):
        """Waits for the tool's next call; returns the function that lets it go."""
        loop, event = await asyncio.to_thread(self._calls.get, timeout=scaled(60))
        return lambda: loop.call_soon_threadsafe(event.set)

    def release_all(self):
        for loop, event in self._gates:
            loop.call_soon_threadsafe(event.set)


def asked_label(text):
    found = re.search(r"\bhold (\w+)", text)
    return found.group(1) if found else None


def react_agent(tool):
    from langchain_core.messages import HumanMessage, ToolMessage
    from langchain_core.tools import StructuredTool
    from scripted_models import final_answer, tool_call_message

    from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent

    def decide(messages):
        last = messages[-1]
        if isinstance(last, ToolMessage):
            return final_answer(f"Held {last.content}.")
        label = asked_label(last.content) if isinstance(last, HumanMessage) else None
        return tool_call_message(("hold", {"label": label})) if label else final_answer("Hello.")

    hold = StructuredTool.from_function(coroutine=tool, name="hold", description=tool.__doc__)
    return LangGraphReactAgent(name="holder", instruction="Hold what you are asked to.",
                               model=reactive_chat_model(decide), tools=[hold])


def adk_agent(tool):
    import scripted_adk_models as sam

    from vesk_agents.agent import GoogleADKAgent

    def decide(request):
        last = request.contents[-1]
        responses = [p.function_response for p in last.parts or [] if p.function_response]
        if responses:
            return f"Held {responses[0].response['result']}."
        label = asked_label(" ".join(p.text for p in last.parts or [] if p.text))
        return sam.call("hold", {"label": label}) if label else "Hello."

    sam.use_script([decide] * 200, model=ADK_MODEL)
    return GoogleADKAgent(name="holder", instruction="Hold what you are asked to.", model=ADK_MODEL, tools=[tool])


@pytest.fixture(params=["react agent", "adk agent"])
def agent(request, served):
    """(the running server, the holds of its tool)."""
    holds = Holds()
    make = react_agent if request.param == "react agent" else adk_agent
    server = served(make(holds.tool()), name="Holder")
    yield server, holds
    holds.release_all()
    if request.param == "adk agent":
        import scripted_adk_models as sam

        sam.clear_scripts()


def rpc(method, params, request_id):
    return {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}


def user_message(text="hold beta", parts=None, **ids):
    message = {"role": "user", "parts": parts or [{"kind": "text", "text": text}], "messageId": str(uuid.uuid4())}
    message.update(ids)
    return message


async def held_task(server, holds, label):
    """Streams "hold <label>" until the run is held in its tool: (the stream, as an asyncio task
    giving its reply, the task id, the context id, the function that lets the tool go)."""
    first = asyncio.get_running_loop().create_future()

    async def on_result(reply):
        if not first.done():
            first.set_result((reply.task_id, reply.results[0].contextId))

    streaming = asyncio.create_task(a2a_calls.stream(server.card, f"hold {label}", on_result=on_result))
    release = await holds.next_call()
    task_id, context_id = await asyncio.wait_for(first, scaled(60))
    return streaming, task_id, context_id, release


async def refusal(server, method, message, request_id):
    """The one error reply to a message/send or message/stream that must be refused."""
    body = rpc(method, {"message": message}, request_id)
    if method == "message/stream":
        _, [reply] = await a2a_calls.post(server.url, body, stream_reply=True)
    else:
        _, reply = await a2a_calls.post(server.url, body)
    assert "result" not in reply and reply["id"] == request_id
    return reply["error"]


def user_texts(task):
    return ["".join(p.root.text for p in m.parts) for m in task.history or [] if m.role.value == "user"]


async def assert_answered_alone(server, streaming, task_id, label):
    """The held run's stream ended completed with its own answer, and the stored task holds that
    answer and no message but the one that started it."""
    reply = await streaming
    assert [s.status.state for s in reply.finals] == [TaskState.completed]
    answer = "".join(p.root.text for a in reply.artifacts for p in a.artifact.parts)
    assert answer == f"Held {label}."
    stored = await a2a_calls.get_task(server.card, task_id)
    assert stored.status.state == TaskState.completed
    assert "".join(p.root.text for a in stored.artifacts for p in a.parts) == f"Held {label}."
    assert user_texts(stored) == [f"hold {label}"]


@pytest.mark.parametrize(
    ("message", "named"),
    [(lambda task, context: user_message(taskId=task, contextId=context), "is still working"),
     (lambda task, context: user_message(taskId=task), "is still working"),
     (lambda task, context: user_message(taskId=task, contextId=str(uuid.uuid4())), "bad context id"),
     (lambda task, context: user_message(parts=[{"type": "unsupported_type", "text": "hold beta"}], taskId=task,
                                         contextId=context), "Message part 0 has no kind")],
    ids=["second message", "second message without its context", "another context", "part without a kind"],
)
async def test_a_refused_message_to_a_working_task_changes_nothing(agent, message, named):
    server, holds = agent
    streaming, task_id, context_id, release = await held_task(server, holds, "alpha")
    for method in ("message/send", "message/stream"):
        error = await refusal(server, method, message(task_id, context_id), method)
        assert error["code"] == INVALID_PARAMS and named in error["message"]
    assert (await a2a_calls.get_task(server.card, task_id)).contextId == context_id
    release()
    await assert_answered_alone(server, streaming, task_id, "alpha")
    assert holds.labels == ["alpha"]


async def test_a_second_message_racing_the_end_of_the_run_is_refused_either_way(agent):
    # The second message goes while the tool is held, then at moments around the run's end: it
    # meets a task still working or one already completed, and is refused either way; the first
    # run's answer is the task's, and no second run starts.
    server, holds = agent
    for run, delay in enumerate((None, 0, 0, 0.001, 0.005, 0.02, 0.05)):
        label = f"run{run}"
        streaming, task_id, context_id, release = await held_task(server, holds, label)
        if delay is not None:
            release()
            await asyncio.sleep(delay)
        error = await refusal(server, "message/send", user_message(taskId=task_id, contextId=context_id), run)
        working = f"Task {task_id} is still working and takes no message until it asks for input"
        finished = f"Task {task_id} is in terminal state: completed"
        assert error["code"] == INVALID_PARAMS
        assert error["message"] in ((working,) if delay is None else (working, finished))
        if delay is None:
            release()
        await assert_answered_alone(server, streaming, task_id, label)
    assert "beta" not in holds.labels


async def test_a_non_blocking_task_refuses_a_second_message_and_keeps_its_answer(agent):
    server, holds = agent
    params = {"message": user_message("hold alpha"), "configuration": {"blocking": False}}
    _, reply = await a2a_calls.post(server.url, rpc("message/send", params, "nb"))
    task_id, context_id = reply["result"]["id"], reply["result"]["contextId"]
    release = await holds.next_call()
    error = await refusal(server, "message/send", user_message(taskId=task_id, contextId=context_id), "second")
    assert (error["code"], error["message"]) == (
        INVALID_PARAMS, f"Task {task_id} is still working and takes no message until it asks for input")
    # However the resubscription meets the run (held, ending, ended), its reply comes once the run
    # has stored its end.
    resubscribed = asyncio.create_task(
        a2a_calls.post(server.url, rpc("tasks/resubscribe", {"id": task_id}, "re"), stream_reply=True))
    release()
    await resubscribed
    stored = await a2a_calls.get_task(server.card, task_id)
    assert stored.status.state == TaskState.completed
    assert "".join(p.root.text for a in stored.artifacts for p in a.parts) == "Held alpha."
    assert user_texts(stored) == ["hold alpha"] and holds.labels == ["alpha"]


async def test_a_task_asking_for_input_takes_its_follow_up_at_once(served):
    # The follow-up goes as soon as the question arrives, while the asking request may still be
    # settling: it waits for that request, then runs.
    server = served(PackageApp(asking_executor()))
    answered = {}

    async def answer(reply):
        last = reply.results[-1]
        if getattr(last, "final", False) and last.status.state == TaskState.input_required:
            answered["task"] = await a2a_calls.send(server.card, "the second", task_id=last.taskId,
                                                    context_id=last.contextId)

    reply = await a2a_calls.stream(server.card, "pick one", on_result=answer)
    assert [s.status.state for s in reply.finals] == [TaskState.input_required]
    task = answered["task"]
    assert task.id == reply.task_id and task.status.state == TaskState.completed
    assert [p.root.text for a in task.artifacts for p in a.parts] == ["You chose: the second"]
    assert user_texts(await a2a_calls.get_task(server.card, task.id)) == ["pick one", "the second"]


async def test_the_sdk_client_meets_push_notifications_not_supported(agent, caplog):
    server, _ = agent
    task = await a2a_calls.send(server.card, "Just say hello")
    config = TaskPushNotificationConfig(taskId=task.id,
                                        pushNotificationConfig=PushNotificationConfig(url="http://127.0.0.1:9/"))
    errors = [await a2a_calls.call(server.card, "set_task_callback",
                                   SetTaskPushNotificationConfigRequest(id="set", params=config)),
              await a2a_calls.call(server.card, "get_task_callback",
                                   GetTaskPushNotificationConfigRequest(id="get", params=TaskIdParams(id=task.id)))]
    assert [(e.code, e.message) for e in errors] == [(PUSH_NOT_SUPPORTED, "Push Notification is not supported")] * 2
    assert [r.getMessage() for r in caplog.records if r.levelname in ("ERROR", "CRITICAL") or r.exc_info] == []


async def test_tasks_get_gives_the_latest_history_length_messages(agent, logged_errors):
    server, holds = agent
    streaming, task_id, _, release = await held_task(server, holds, "alpha")  # a tool run: a longer history
    release()
    await streaming
    whole = await a2a_calls.get_task(server.card, task_id)
    size = len(whole.history)
    assert size >= 2
    # Lengths beyond 64 bits give the whole history, as any length beyond the history's size does.
    for length in (0, 1, 2, size, size + 3, 2**63 - 1, 2**63, 2**64, 10**30):
        got = await a2a_calls.get_task(server.card, task_id, history_length=length)
        assert got.history == whole.history[size - min(length, size):]
        assert got.model_copy(update={"history": whole.history}) == whole
    assert await a2a_calls.get_task(server.card, task_id) == whole
    for length in (2**63, 10**30):
        status, reply = await a2a_calls.post(server.url, rpc("tasks/get", {"id": task_id, "historyLength": length},
                                                             "huge"))
        assert (status, reply["id"], len(reply["result"]["history"])) == (200, "huge", size)
    params = {"message": user_message("Just say hello"), "configuration": {"historyLength": 2**64}}
    _, reply = await a2a_calls.post(server.url, rpc("message/send", params, "send"))
    assert reply["result"]["status"]["state"] == TaskState.completed.value
    assert logged_errors() == []
