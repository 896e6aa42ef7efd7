"""A served agent on several processes with one task store, over HTTP on 127.0.0.1.

Two settings, each with a process A that runs a task and a process B that is asked about it:
- "processes": two uvicorn server processes (shared_store_server.py) on one DatabaseTaskStore over
  a SQLite file, its table created once before they serve;
- "one process": two applications from `to_a2a` on one InMemoryTaskStore, on the test servers.

A cancel on B of a task running on A ends it canceled everywhere (A's run is cancelled, also one
that reports nothing, such as a plain tool that sleeps: A learns of the stored end without an update
of the run; its client is told canceled, the store keeps canceled); a message to a working task is
refused on B as on A and changes nothing; a task waiting for input is answered on B; resubscribing
on B says the task does not run there. The runs are ordered by the tool's gates, not by clocks.
"""

from __future__ import annotations

import asyncio
import json
import os
import pathlib
import socket
import subprocess
import sys
import time
import uuid
from dataclasses import dataclass
from typing import Any

import httpx
import pytest
from a2a.server.tasks import DatabaseTaskStore, InMemoryTaskStore
from a2a.types import Task, TaskState, TaskStatus

import a2a_calls
from a2a_calls import texts
from a2a_servers import agent_card
from fixed_ports import free_port
from served_apps import PackageApp, request_handler
from bounds import scaled
from shared_store_server import REST_SECONDS, Gates, asking_executor, worker_agent

SERVER = pathlib.Path(__file__).resolve().parent / "shared_store_server.py"
INVALID_PARAMS, TASK_NOT_FOUND, UNSUPPORTED = -32602, -32001, -32004


def rpc(method, params):
    return {"jsonrpc": "2.0", "id": str(uuid.uuid4()), "method": method, "params": params}


def message(text, task_id=None, context_id=None):
    built = {"kind": "message", "role": "user", "parts": [{"kind": "text", "text": text}],
             "messageId": str(uuid.uuid4())}
    if task_id:
        built.update(taskId=task_id, contextId=context_id)
    return built


async def post(card, body):
    async with httpx.AsyncClient(timeout=scaled(30)) as http:
        return (await http.post(card.url, json=body)).json()


@dataclass
class Side:
    react: Any  # the worker agent's card
    asking: Any  # the asking agent's card
    handler: Any = None  # the worker's request handler, when it runs in the test process


@dataclass
class Setting:
    a: Side
    b: Side
    store: Any  # the shared store, or a store of the test's own on the same database
    reached: Any  # async (gate) -> once the tool on A waits at the gate
    open: Any  # async (gate) -> lets it go on
    ended: Any  # async (gate) -> "cancelled" or "finished", once the tool's run has ended
    working: Any  # async () -> the ids of the tasks A's worker runs


# ---------------------------------------------------------------- two server processes


async def create_table(database: pathlib.Path) -> None:
    from sqlalchemy.ext.asyncio import create_async_engine

    engine = create_async_engine(f"sqlite+aiosqlite:///{database}")
    await DatabaseTaskStore(engine).initialize()
    await engine.dispose()


def start_process(port: int, database: pathlib.Path, log: pathlib.Path) -> subprocess.Popen:
    # The child imports the package the tests import: PYTHONPATH is inherited.
    child = subprocess.Popen([sys.executable, str(SERVER), str(port), str(database)], env=os.environ.copy(),
                             stdout=subprocess.DEVNULL, stderr=log.open("w"))
    deadline = time.monotonic() + scaled(60)
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return child
        except OSError:
            if child.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"server process did not start: {log.read_text()[-2000:]}")
            time.sleep(0.05)


@pytest.fixture(scope="module")
def server_processes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shared-store")
    database = folder / "tasks.db"
    asyncio.run(create_table(database))
    ports = [free_port(), free_port()]
    children = []
    try:
        for name, port in zip("ab", ports):
            children.append(start_process(port, database, folder / f"{name}.log"))
        yield database, ports, folder
    finally:
        for child in children:
            child.terminate()
            child.wait(timeout=scaled(30))


def process_side(port: int) -> Side:
    base = f"http://127.0.0.1:{port}"
    return Side(react=agent_card(f"{base}/react/", name="Worker"), asking=agent_card(f"{base}/asking/", name="Asker"))


@pytest.fixture
async def processes(server_processes):
    from sqlalchemy.ext.asyncio import create_async_engine

    database, (port_a, port_b), _ = server_processes
    engine = create_async_engine(f"sqlite+aiosqlite:///{database}")
    control = f"http://127.0.0.1:{port_a}/test"

    async def get(path):
        async with httpx.AsyncClient(timeout=scaled(30)) as http:
            return (await http.get(control + path)).json()

    async def open_gate(gate):
        async with httpx.AsyncClient(timeout=scaled(30)) as http:
            await http.post(f"{control}/gates/{gate}/open")

    yield Setting(a=process_side(port_a), b=process_side(port_b), store=DatabaseTaskStore(engine),
                  reached=lambda gate: get(f"/gates/{gate}/reached"), open=open_gate,
                  ended=lambda gate: get(f"/ends/{gate}"), working=lambda: get("/working"))
    await engine.dispose()


# ---------------------------------------------------------------- two applications in one process


class SharedStoreAgent:
    """Serves an agent through its to_a2a with the given task store."""

    def __init__(self, agent, store):
        self.agent, self.store = agent, store

    def to_a2a(self, card):
        return self.agent.to_a2a(card, task_store=self.store)


@pytest.fixture
def one_process(served):
    store, gates = InMemoryTaskStore(), Gates()
    agent = worker_agent(gates)
    sides = []
    for _ in "ab":
        react = served(SharedStoreAgent(agent, store), name="Worker")
        asking = served(PackageApp(asking_executor(), task_store=store), name="Asker")
        sides.append(Side(react=react.card, asking=asking.card, handler=request_handler(react)))

    async def open_gate(gate):
        gates.signal("opened", gate).set()

    async def ended(gate):
        await gates.signal("ended", gate).wait()
        return gates.how[gate]

    async def working():
        return sorted(sides[0].handler._working)

    return Setting(a=sides[0], b=sides[1], store=store, reached=lambda gate: gates.signal("reached", gate).wait(),
                   open=open_gate, ended=ended, working=working)


@pytest.fixture(params=["processes", "one process"])
def setting(request):
    return request.getfixturevalue(request.param.replace(" ", "_"))


# ---------------------------------------------------------------- the tests


async def start_work(setting: Setting, road: str, tool: str = "work"):
    """Starts a run of the tool on A by the given road and waits until the tool waits at its gate:
    (gate, task id, the pending request's task: its stream reply or its answer)."""
    gate = uuid.uuid4().hex
    text = f"{tool} at {gate}"
    if road == "stream":
        first = asyncio.get_running_loop().create_future()

        async def on_result(reply):
            if not first.done():
                first.set_result(reply.task_id)

        pending = asyncio.create_task(a2a_calls.stream(setting.a.react, text, on_result=on_result))
        task_id = await asyncio.wait_for(first, scaled(30))
    elif road == "non-blocking send":
        answer = await post(setting.a.react, rpc("message/send", {"message": message(text),
                                                                   "configuration": {"blocking": False,
                                                                                     "acceptedOutputModes": []}}))
        task_id, pending = answer["result"]["id"], None
    else:  # blocking send: the task id is read from A's request handler once the tool waits
        running = set(await setting.working())  # earlier tests' requests may still be settling
        pending = asyncio.create_task(post(setting.a.react, rpc("message/send", {"message": message(text)})))
    await asyncio.wait_for(setting.reached(gate), scaled(30))
    if road == "blocking send":
        (task_id,) = set(await setting.working()) - running
    return gate, task_id, pending


@pytest.mark.parametrize("road", ["stream", "non-blocking send", "blocking send"])
async def test_a_cancel_on_the_other_process_ends_the_run_canceled(setting, road):
    gate, task_id, pending = await start_work(setting, road)
    canceled = await a2a_calls.cancel(setting.b.react, task_id)
    assert canceled.status.state == TaskState.canceled
    # The run is at its gate; its next update meets the stored end.
    await setting.open(gate)
    assert await asyncio.wait_for(setting.ended(gate), scaled(30)) == "cancelled"
    if road == "stream":
        reply = await asyncio.wait_for(pending, scaled(30))
        assert reply.errors == [] and reply.transport_error is None
        assert [s.status.state for s in reply.finals] == [TaskState.canceled]
        assert reply.results[-1] is reply.finals[0]
        assert texts(reply.finals[0]) == texts(canceled)
        assert "Working: step 2" not in json.dumps([r.model_dump(mode="json") for r in reply.results])
    elif road == "blocking send":
        answer = (await asyncio.wait_for(pending, scaled(30)))["result"]
        assert answer["status"]["state"] == "canceled"
    for side in (setting.a, setting.b):
        stored = await a2a_calls.get_task(side.react, task_id)
        assert stored.status.state == TaskState.canceled
        assert texts(stored) == texts(canceled)


async def stored_at_step_1(setting: Setting, task_id: str) -> Task:
    """The stored task once A has stored the tool's first report (A's request stores what the
    run reports after the tool has passed on, and the tool may be at its gate before that)."""
    deadline = time.monotonic() + scaled(30)
    while "Working: step 1" not in texts(task := await a2a_calls.get_task(setting.a.react, task_id)):
        assert time.monotonic() < deadline, f"task {task_id} never stored its first step: {task}"
        await asyncio.sleep(0.05)
    return task


async def until_settled_on_a(setting: Setting, task_id: str) -> None:
    deadline = time.monotonic() + scaled(30)
    while task_id in await setting.working():
        assert time.monotonic() < deadline, f"the request of task {task_id} never settled on A"
        await asyncio.sleep(0.05)


@pytest.mark.parametrize("road", ["stream", "non-blocking send", "blocking send"])
async def test_a_cancel_on_the_other_process_stops_a_tool_that_reports_nothing(setting, road):
    gate, task_id, pending = await start_work(setting, road, tool="rest")
    canceled = await a2a_calls.cancel(setting.b.react, task_id)
    assert canceled.status.state == TaskState.canceled
    # The tool sleeps REST_SECONDS and stores no update meanwhile: only the run's process learning
    # of the stored end cancels it ("finished" says it ran out its sleep).
    assert await asyncio.wait_for(setting.ended(gate), scaled(2 * REST_SECONDS)) == "cancelled"
    if road == "stream":
        reply = await asyncio.wait_for(pending, scaled(30))
        assert [s.status.state for s in reply.finals] == [TaskState.canceled]
        assert texts(reply.finals[0]) == texts(canceled)
    elif road == "blocking send":
        answer = (await asyncio.wait_for(pending, scaled(30)))["result"]
        assert answer["status"]["state"] == "canceled"
    else:  # the request answered at once; its run goes on in the background until it settles
        await until_settled_on_a(setting, task_id)
    for side in (setting.a, setting.b):
        stored = await a2a_calls.get_task(side.react, task_id)
        assert stored.model_dump() == canceled.model_dump()  # nothing stored over the cancel


async def test_a_cancel_of_a_working_task_nobody_runs_ends_it_canceled(setting):
    task = Task(id=str(uuid.uuid4()), contextId=str(uuid.uuid4()), status=TaskStatus(state=TaskState.working),
                history=[])
    await setting.store.save(task)
    canceled = await a2a_calls.cancel(setting.b.react, task.id)
    assert canceled.status.state == TaskState.canceled
    assert (await a2a_calls.get_task(setting.a.react, task.id)).status.state == TaskState.canceled


async def test_a_message_to_a_working_task_is_refused_on_the_other_process(setting):
    gate, task_id, pending = await start_work(setting, "stream")
    before = await stored_at_step_1(setting, task_id)
    for side in (setting.b, setting.a):
        answer = await post(side.react, rpc("message/send", {"message": message("and more", task_id,
                                                                                  before.contextId)}))
        assert answer["error"]["code"] == INVALID_PARAMS
        assert answer["error"]["message"] == (f"Task {task_id} is still working and takes no message until it "
                                              "asks for input")
    assert (await a2a_calls.get_task(setting.b.react, task_id)).history == before.history
    await setting.open(gate)
    await setting.open(gate + "-finish")
    reply = await asyncio.wait_for(pending, scaled(30))
    assert [s.status.state for s in reply.finals] == [TaskState.completed]
    stored = await a2a_calls.get_task(setting.b.react, task_id)
    assert stored.status.state == TaskState.completed
    assert "and more" not in stored.model_dump_json()


async def test_a_task_waiting_for_input_is_answered_on_the_other_process(setting):
    asked = (await post(setting.a.asking, rpc("message/send", {"message": message("pick one")})))["result"]
    assert asked["status"]["state"] == "input-required"
    answered = (await post(setting.b.asking, rpc("message/send", {"message": message("the red one", asked["id"],
                                                                                      asked["contextId"])})))
    task = answered["result"]
    assert task["status"]["state"] == "completed"
    assert task["artifacts"][0]["parts"][0]["text"] == "You asked for pick one and chose the red one"
    stored = await a2a_calls.get_task(setting.a.asking, asked["id"])
    assert stored.status.state == TaskState.completed


async def test_resubscribing_on_the_other_process_says_the_task_runs_elsewhere(setting):
    gate, task_id, pending = await start_work(setting, "stream")
    _, items = await a2a_calls.post(setting.b.react.url, rpc("tasks/resubscribe", {"id": task_id}), stream_reply=True)
    (error,) = [item["error"] for item in items]
    assert error["code"] == UNSUPPORTED
    assert error["message"] == (f"Task {task_id} is not running in this server process, so it cannot be "
                                "resubscribed to here; read it with tasks/get.")
    _, items = await a2a_calls.post(setting.b.react.url, rpc("tasks/resubscribe", {"id": "no-such-task"}),
                                    stream_reply=True)
    assert [item["error"]["code"] for item in items] == [TASK_NOT_FOUND]
    await setting.open(gate)
    await setting.open(gate + "-finish")
    reply = await asyncio.wait_for(pending, scaled(30))
    assert [s.status.state for s in reply.finals] == [TaskState.completed]


# ---------------------------------------------------------------- a failing store


@pytest.fixture
def tableless_store(tmp_path):
    """A DatabaseTaskStore over a SQLite file without its table (as when the first requests of several
    processes race to create it): every store call fails with SQLAlchemy's error, which holds the
    statement and its parameters."""
    from sqlalchemy.ext.asyncio import create_async_engine

    from a2a_servers import _ServerLoop

    engine = create_async_engine(f"sqlite+aiosqlite:///{tmp_path / 'empty.db'}")
    yield DatabaseTaskStore(engine, create_table=False)
    asyncio.run_coroutine_threadsafe(engine.dispose(), _ServerLoop.get()).result(timeout=scaled(30))


@pytest.mark.parametrize("method", ["message/send", "message/stream"])
async def test_a_store_failure_is_answered_without_its_text_and_logged_with_the_request_id(
        served, tableless_store, logged_errors, method):
    from scripted_agents import ScriptedGraphAgent
    from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor

    server = served(PackageApp(LangGraphA2AExecutor(ScriptedGraphAgent.make()), task_store=tableless_store))
    body = rpc(method, {"message": message("my secret words")})
    _, reply = await a2a_calls.post(server.url, body, stream_reply=method == "message/stream")
    (error,) = [item["error"] for item in (reply if isinstance(reply, list) else [reply])]
    assert error == {"code": -32603, "message": "The server could not complete the request; try again. Its log "
                                                "holds the cause under this request's id."}
    logged = [line for line in logged_errors() if body["id"] in line]
    assert any("no such table: tasks" in line and "[SQL: SELECT" in line for line in logged), logged_errors()
    # The clean-up drains and closes the request's queue although nothing can be stored.
    assert not [line for line in logged_errors() if "destroyed but it is pending" in line]
