"""A2AConnector against servers that read requests strictly or answer in ways the SDK's samples do not.

- A gate that checks every request body as A2A 0.2.5's JSON schema reads it and answers JSON-RPC -32602 to
  one it refuses, in front of servers of the A2A SDK's pieces, with cards that stream and cards that do not.
- Pydantic AI's A2A server (fasta2a), which validates every request against its own A2A 0.2.5 types,
  answers message/send with a submitted task and lets its worker end the task later; a worker that raises
  fails the task without a word.
- A stream whose only event is the finished Task, its answer in its history alone.
- A status that echoes the user's own message, as Google ADK's A2A server sends it first.
"""

import asyncio
import base64
import contextlib
import pathlib
import sys
import uuid
from dataclasses import dataclass
from typing import Any, Awaitable, Callable

import httpx
import pytest
from a2a.server.apps import A2AStarletteApplication
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore
from a2a.types import AgentCard, FilePart, FileWithBytes, Message, Part, Role, Task, TaskState, TaskStatus, TextPart
from a2a_servers import BackgroundExecutor, ScriptedExecutor, UpdaterExecutor
from a2a_servers import events as ev
from fasta2a import FastA2A, Worker
from fasta2a.broker import InMemoryBroker
from fasta2a.storage import InMemoryStorage
from scripted_models import ScriptedChatModel, final_answer, tool_call_message
from starlette.responses import JSONResponse

_HERE = str(pathlib.Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

import test_a2a_connector_sdk_servers as sdk  # noqa: E402
from test_a2a_connector_blocking import methods, read_all  # noqa: E402
from vesk_agents.agent.google_adk_agent import create_a2a_tool  # noqa: E402
from vesk_agents.utils.a2a_connector import A2AConnector, ArtifactInfo  # noqa: E402
from vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager  # noqa: E402

# ---------------------------------------------------------------- A2A 0.2.5's schema, as a gate


def _part_errors(part: Any) -> list[str]:
    if not isinstance(part, dict):
        return ["a part is not an object"]
    kind = part.get("kind")
    field, kinds = {"text": ("text", str), "file": ("file", dict), "data": ("data", dict)}.get(kind, (None, None))
    if field is None:
        return [f"part kind {kind!r}"]
    return [] if isinstance(part.get(field), kinds) else [f"{kind} part without {field}"]


def _message_errors(message: Any) -> list[str]:
    if not isinstance(message, dict):
        return ["params.message is not an object"]
    errors = []
    if message.get("kind") != "message":
        errors.append("message.kind is not 'message'")
    if not isinstance(message.get("messageId"), str):
        errors.append("message.messageId")
    if message.get("role") not in ("user", "agent"):
        errors.append("message.role")
    parts = message.get("parts")
    if not isinstance(parts, list):
        errors.append("message.parts is not a list")
    else:
        errors += [e for part in parts for e in _part_errors(part)]
    for key in ("contextId", "taskId"):
        if key in message and not isinstance(message[key], str):
            errors.append(f"message.{key}")
    return errors


def schema_errors(body: Any) -> list[str]:
    """What A2A 0.2.5's JSON schema refuses in a request body: empty when the body is a valid request."""
    if not isinstance(body, dict):
        return ["the body is not an object"]
    errors = []
    if body.get("jsonrpc") != "2.0":
        errors.append("jsonrpc is not '2.0'")
    request_id = body.get("id")
    if isinstance(request_id, bool) or not isinstance(request_id, (str, int)):
        errors.append("id is not a string or an integer")
    params = body.get("params")
    if not isinstance(params, dict):
        return errors + ["params is not an object"]
    method = body.get("method")
    if method in ("message/send", "message/stream"):
        errors += _message_errors(params.get("message"))
        if "configuration" in params:  # MessageSendConfiguration
            config = params["configuration"]
            modes = config.get("acceptedOutputModes") if isinstance(config, dict) else None
            if not isinstance(modes, list) or not all(isinstance(m, str) for m in modes):
                errors.append("configuration.acceptedOutputModes is not a list of strings")
            if isinstance(config, dict) and "blocking" in config and not isinstance(config["blocking"], bool):
                errors.append("configuration.blocking")
        if "metadata" in params and not isinstance(params["metadata"], dict):
            errors.append("params.metadata")
    elif method == "tasks/get":  # TaskQueryParams
        if not isinstance(params.get("id"), str):
            errors.append("params.id")
    else:
        errors.append(f"method {method!r}")
    return errors


class SchemaGate:
    """An SDK server (its application, request handler and task store) behind a gate that answers -32602
    "Invalid params" to every request A2A 0.2.5's schema refuses; `refused` keeps what the gate found."""

    def __init__(self, executor, task_store=None):
        self.executor = executor
        self.task_store = task_store or InMemoryTaskStore()
        self.refused: list[list[str]] = []

    def to_a2a(self, card):
        handler = DefaultRequestHandler(agent_executor=self.executor, task_store=self.task_store)
        app = A2AStarletteApplication(agent_card=card, http_handler=handler).build()
        return _Gate(app, self.refused)


class _Gate:
    def __init__(self, app, refused):
        self.app = app
        self.refused = refused

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http" or scope["method"] != "POST":
            await self.app(scope, receive, send)
            return
        chunks, more = [], True
        while more:
            message = await receive()
            chunks.append(message.get("body", b""))
            more = message.get("more_body", False)
        raw = b"".join(chunks)
        try:
            body = httpx.Response(200, content=raw).json()
        except ValueError:
            body = None
        errors = schema_errors(body)
        if errors:
            self.refused.append(errors)
            request_id = body.get("id") if isinstance(body, dict) else None
            answer = JSONResponse({"jsonrpc": "2.0", "id": request_id,
                                   "error": {"code": -32602, "message": "Invalid params: " + "; ".join(errors)}})
            await answer(scope, receive, send)
            return

        replayed = False

        async def replay():
            nonlocal replayed
            if replayed:  # then the client's disconnect, which a stream waits for
                return await receive()
            replayed = True
            return {"type": "http.request", "body": raw, "more_body": False}

        await self.app(scope, replay, send)


def ask_tools(card):
    """The answers of an A2AToolManager tool and of the ADK agent's A2A tool."""
    [tool] = A2AToolManager().register_resources([card])
    return tool.invoke({"query": "hello"}), create_a2a_tool(card).tool._run("hello")["content"]


@pytest.mark.parametrize("streaming", [True, False], ids=["card streams", "card does not stream"])
def test_a_schema_checking_server_accepts_every_request(a2a_server, streaming):
    gate = SchemaGate(UpdaterExecutor(sdk.text_then_complete))
    server = a2a_server(gate, streaming=streaming)
    streamed, merged, blocking = asyncio.run(read_all(server.card))
    for result in (streamed[-1], merged, blocking):
        assert (result["status"], result["task_state"], result["content"]) == ("success", "completed",
                                                                                "The answer is 42.")
    assert ask_tools(server.card) == ("The answer is 42.", "The answer is 42.")
    assert gate.refused == []
    assert methods(server) == ["message/stream" if streaming else "message/send"] * 5


def test_a_schema_checking_server_accepts_the_reads_of_a_task(a2a_server):
    store = InMemoryTaskStore()
    ending = BackgroundExecutor(store, lambda ctx: ev.task(ctx, TaskState.completed, text="Finished later."))
    gate = SchemaGate(ending, task_store=store)
    server = a2a_server(gate, streaming=False)
    streamed, merged, blocking = asyncio.run(read_all(server.card))
    assert [r["content"] for r in (streamed[0], merged, blocking)] == ["Finished later."] * 3
    assert gate.refused == []
    assert "tasks/get" in methods(server)


def test_the_gate_refuses_a_configuration_without_accepted_output_modes(a2a_server):
    gate = SchemaGate(UpdaterExecutor(sdk.text_then_complete))
    server = a2a_server(gate, streaming=False)
    request = A2AConnector._create_send_request("hello", {}, server.card).model_dump(mode="json", exclude_none=True)
    del request["params"]["configuration"]["acceptedOutputModes"]
    reply = httpx.post(server.url, json=request).json()
    assert reply["error"]["code"] == -32602
    assert gate.refused == [["configuration.acceptedOutputModes is not a list of strings"]]


def test_the_accepted_output_modes_name_the_cards_modes_plain_text_and_json(a2a_server):
    server = a2a_server(UpdaterExecutor(sdk.text_then_complete), streaming=False)
    card = server.card.model_copy(update={"defaultOutputModes": ["text", "image/png"]})
    card.skills[0].outputModes = ["application/pdf", "text"]
    config = A2AConnector._create_send_request("hello", {}, card).params.configuration
    assert (config.acceptedOutputModes, config.blocking) == (
        ["text", "image/png", "application/pdf", "text/plain", "application/json"], True)
    assert A2AConnector._create_send_request("hello", {}).params.configuration.acceptedOutputModes == [
        "text/plain", "application/json"]


# ---------------------------------------------------------------- Pydantic AI's A2A server


@dataclass
class ScriptedWorker(Worker):
    """Runs each task as Pydantic AI's agent worker does: working, then `answer(task)` gives the new artifacts
    and agent messages of a completed task; an answer that raises fails the task (fasta2a's own handling)."""

    answer: Callable[[dict], Awaitable[tuple[list, list]]] = None

    async def run_task(self, params):
        task = await self.storage.load_task(params["id"])
        await self.storage.update_task(task["id"], state="working")
        artifacts, messages = await self.answer(task)
        await self.storage.update_task(task["id"], state="completed", new_artifacts=artifacts, new_messages=messages)

    async def cancel_task(self, params):
        await self.storage.update_task(params["id"], state="canceled")

    def build_message_history(self, history):
        return history

    def build_artifacts(self, result):
        return []


class PydanticAIServer:
    """fasta2a's application with its in-memory storage and broker; its lifespan runs the worker."""

    def __init__(self, answer):
        self.answer = answer

    def to_a2a(self, card):
        storage, broker = InMemoryStorage(), InMemoryBroker()
        worker = ScriptedWorker(broker=broker, storage=storage, answer=self.answer)

        @contextlib.asynccontextmanager
        async def lifespan(app):
            async with app.task_manager, worker.run():
                yield

        return FastA2A(storage=storage, broker=broker, name=card.name, url=card.url, description=card.description,
                       lifespan=lifespan)


def agent_says(*parts):
    return {"role": "agent", "kind": "message", "message_id": str(uuid.uuid4()), "parts": list(parts)}


async def output_and_reply(task):
    """Pydantic AI's ending: the output as the artifact "result", the model's reply in the history."""
    await asyncio.sleep(0.2)
    text = {"kind": "text", "text": "Paris is the capital of France."}
    return [{"artifact_id": "result-1", "name": "result", "parts": [text]}], [agent_says(text)]


async def reply_only(task):
    await asyncio.sleep(0.2)
    return [], [agent_says({"kind": "text", "text": "Paris."})]


async def model_raises(task):
    await asyncio.sleep(0.2)
    raise RuntimeError("the model provider answered 500")


def served_card(server):
    """The card the server itself serves: it does not stream and answers in JSON."""
    return AgentCard.model_validate(httpx.get(server.url + ".well-known/agent.json").json())


@pytest.mark.parametrize("answer, content", [(output_and_reply, "Paris is the capital of France."),
                                             (reply_only, "Paris.")], ids=["output and reply", "reply only"])
def test_a_pydantic_ai_server_answers_every_entry_point(a2a_server, answer, content):
    server = a2a_server(PydanticAIServer(answer), name="Geo Agent", streaming=False, lifespan=True)
    card = served_card(server)
    assert (card.capabilities.streaming, card.defaultOutputModes) == (False, ["application/json"])

    streamed, merged, blocking = asyncio.run(read_all(card))
    for result in (streamed[0], merged, blocking):
        assert (result["status"], result["task_state"], result["content"], result["final"]) == (
            "success", "completed", content, True)
    assert len(streamed) == 1
    assert ask_tools(card) == (content, content)
    # Each call posts message/send once, then only reads its task.
    posted = methods(server)
    assert posted.count("message/send") == 5 and posted[0] == "message/send"
    assert set(posted) == {"message/send", "tasks/get"}
    accepted = [b["params"]["configuration"]["acceptedOutputModes"] for b in server.requests
                if b["method"] == "message/send"]
    assert accepted == [["application/json", "text/plain"]] * 5


def test_an_a2a_tool_says_that_a_pydantic_ai_task_failed(a2a_server):
    server = a2a_server(PydanticAIServer(model_raises), name="Geo Agent", streaming=False, lifespan=True)
    card = served_card(server)
    merged = A2AConnector.send_to_agent(card, "hello")
    assert (merged["status"], merged["task_state"], merged["content"], merged["final"]) == (
        "success", "failed", "", True)
    said = "Remote agent 'Geo Agent' ended the task in state 'failed' without a message."
    assert ask_tools(card) == (said, said)


# ---------------------------------------------------------------- remote tasks that end without a word


async def failed_silently(u):
    await u.failed()


async def rejected_silently(u):
    await u.reject()


async def canceled_silently(u):
    await u.cancel()


async def asks_silently(u):
    await u.requires_input(final=True)


@pytest.mark.parametrize("play, state, streaming", [
    (failed_silently, "failed", True), (failed_silently, "failed", False),
    (rejected_silently, "rejected", True), (rejected_silently, "rejected", False),
    (canceled_silently, "canceled", True), (canceled_silently, "canceled", False),
    (asks_silently, "input-required", True)])
def test_an_a2a_tool_says_how_a_task_ended_without_a_word(a2a_server, play, state, streaming):
    # The start notice ("Working on it.") is progress, not the reason of the ending.
    server = a2a_server(UpdaterExecutor(play), name="SDK Agent", streaming=streaming)
    merged = A2AConnector.send_to_agent(server.card, "hello")
    assert (merged["status"], merged["task_state"], merged["content"]) == ("success", state, "")
    said = f"Remote agent 'SDK Agent' ended the task in state '{state}' without a message."
    assert ask_tools(server.card) == (said, said)


def test_an_a2a_tool_keeps_the_text_of_a_failure_and_an_empty_completion(a2a_server):
    failed = a2a_server(UpdaterExecutor(sdk.ENDINGS["failed(message)"][0]), name="SDK Agent")
    assert ask_tools(failed.card) == ("The quota is exhausted.", "The quota is exhausted.")

    async def complete_silently(u):
        await u.complete()

    completed = a2a_server(UpdaterExecutor(complete_silently), name="SDK Agent")
    assert ask_tools(completed.card) == ("", "")


def tool_answers_on_every_entry_point(a2a_server, card):
    """What a coordinator's model read as the answer of the A2A tool made from `card`, run through arun,
    arun_stream and arun_a2a_stream and served over A2A; each run's own answer reaches its caller."""
    from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent

    tool_name = card.name.replace(" ", "_")

    def coordinator():
        model = ScriptedChatModel(responses=[tool_call_message((tool_name, {"query": "hello"}, "call_remote")),
                                             final_answer("The coordinator's answer.")])
        agent = LangGraphReactAgent(name="Coordinator", instruction="Coordinate.", model=model)
        agent.register_a2a_agents([card])
        return agent, model

    async def each_entry_point():
        runs = []
        agent, model = coordinator()
        assert (await agent.arun("hello"))["output"] == "The coordinator's answer."
        runs.append(model)
        agent, model = coordinator()
        [_ async for _ in agent.arun_stream("hello")]
        runs.append(model)
        agent, model = coordinator()
        [_ async for _ in agent.arun_a2a_stream("hello")]
        runs.append(model)
        agent, model = coordinator()
        served = a2a_server(agent, name="Coordinator")
        answer = await A2AConnector.asend_to_agent(served.card, "hello")
        assert answer["content"] == "The coordinator's answer."
        runs.append(model)
        return runs

    answers = []
    for model in asyncio.run(each_entry_point()):
        tool_message = model.calls[1][-1]
        assert tool_message.tool_call_id == "call_remote"
        answers.append(tool_message.content)
    return answers


def test_an_agent_reads_that_its_remote_agent_failed_on_every_entry_point(a2a_server):
    remote = a2a_server(PydanticAIServer(model_raises), name="Geo Agent", streaming=False, lifespan=True)
    said = "Remote agent 'Geo Agent' ended the task in state 'failed' without a message."
    assert tool_answers_on_every_entry_point(a2a_server, served_card(remote)) == [said] * 4


# ---------------------------------------------------------------- a finished Task as the stream's only event

PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n chart").decode()
PNG_PART = Part(root=FilePart(file=FileWithBytes(bytes=PNG, name="chart.png", mimeType="image/png")))
PNG_ENTRY = ArtifactInfo(artifact_id=None, name="chart.png", content_type="file", mime_type="image/png",
                         file_name="chart.png", has_file_data=True, file_data=PNG).model_dump()


def finished_task(*parts, state=TaskState.completed):
    """One Task, already ended, that holds no artifact and no status message: the agent's answer is the last
    message of its history, after the user's."""

    def script(ctx):
        reply = Message(role=Role.agent, parts=list(parts), messageId=str(uuid.uuid4()), taskId=ctx.task_id,
                        contextId=ctx.context_id)
        return [Task(id=ctx.task_id, contextId=ctx.context_id, status=TaskStatus(state=state),
                     history=[ctx.message, reply])]

    return script


@pytest.mark.parametrize("streaming", [True, False], ids=["card streams", "card does not stream"])
@pytest.mark.parametrize(
    "script, state, content, artifacts",
    [(finished_task(Part(root=TextPart(text="The answer is 42."))), "completed", "The answer is 42.", []),
     (finished_task(Part(root=TextPart(text="Here is the chart.")), PNG_PART), "completed", "Here is the chart.",
      [PNG_ENTRY]),
     (finished_task(Part(root=TextPart(text="Which city?")), state=TaskState.input_required), "input-required",
      "Which city?", [])],
    ids=["text", "text and a file", "a question"],
)
def test_a_finished_task_whose_answer_is_in_its_history(a2a_server, script, state, content, artifacts, streaming):
    server = a2a_server(ScriptedExecutor(script), streaming=streaming)
    streamed, merged, blocking = asyncio.run(read_all(server.card))
    assert len(streamed) == 1
    for result in (streamed[0], merged, blocking):
        assert (result["status"], result["task_state"], result["content"], result["final"]) == (
            "success", state, content, True)
        assert result["artifacts"] == artifacts
    assert [r["task_id"] for r in (merged, blocking)] == [c.task_id for c in server.executor.contexts[1:]]
    assert ask_tools(server.card) == (content, content)


# ---------------------------------------------------------------- a status that echoes the user's message


def echo_then_answer(ctx):
    """Google ADK's server's order: the request echoed as the first working status (here with a file of the
    user's), then the agent's own progress and answer."""
    echoed = Message(role=Role.user, parts=[Part(root=TextPart(text="What is in my picture?")), PNG_PART],
                     messageId=str(uuid.uuid4()), taskId=ctx.task_id, contextId=ctx.context_id)
    return [ev.status(ctx, TaskState.working, message=echoed),
            ev.status(ctx, TaskState.working, "Looking at it."),
            ev.text_artifact(ctx, "A cat.", name="final_response", artifact_id="a", last_chunk=True),
            ev.status(ctx, TaskState.completed, final=True, message=echoed)]


def test_a_status_echoing_the_users_message_is_not_the_agents_text(a2a_server):
    server = a2a_server(ScriptedExecutor(echo_then_answer))
    streamed, merged, blocking = asyncio.run(read_all(server.card))
    assert [(r["task_state"], r["content"], r["final"]) for r in streamed] == [
        ("working", "Looking at it.", False), ("completed", "A cat.", True)]
    for result in (streamed[-1], merged, blocking):
        assert (result["content"], result["artifacts"]) == ("A cat.", [])
    assert all("artifacts" not in r for r in streamed[:-1])
