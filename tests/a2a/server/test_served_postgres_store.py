"""A served agent on a PostgreSQL task store under a load of concurrent sends, over HTTP on 127.0.0.1.

The request that runs a task on a store other processes may share reads the stored task while it
runs (a cancel stored elsewhere ends the run here) and stops reading once its task ends. The test
starts a PostgreSQL cluster of its own from Debian's server binaries (skipped where none are
installed), serves each agent kind through its `to_a2a` on the SDK's DatabaseTaskStore over
asyncpg with a small pool (overflow connections are opened and closed all through the load), has
every request read its stored task as often as it can, so that reads are in flight whenever a
request ends, and sends a bounded load of blocking sends and streams.

Every send is answered completed with the agent's answer to it; nothing is logged at ERROR (a read
cut in the middle leaves asyncpg's "Future exception was never retrieved ... connection_lost()"),
no watch warns of a failed read, no connection is thrown away, and every connection is back in the
pool once the load is over.
"""

from __future__ import annotations

import asyncio
import gc
import glob
import logging
import os
import pathlib
import pwd
import shutil
import subprocess
import tempfile
import types

import pytest
from a2a.types import Task, TaskState

import a2a_calls
import sanitizer_env
import scripted_adk_models as sam
from a2a_servers import _ServerLoop
from bounds import scaled
from fixed_ports import free_port
from served_apps import request_handler
from scripted_agents import reactive_chat_model
from scripted_models import final_answer
# Imported before any test runs: the package's logging set-up replaces the root logger's handlers
# (pytest's log capture among them) when it first runs.
from vesk_agents.agent import GoogleADKAgent, LangGraphReactAgent

SENDS, IN_FLIGHT = 100, 32


def server_binaries() -> pathlib.Path | None:
    """The folder of the newest installed PostgreSQL server's programs (initdb, pg_ctl, postgres)."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
    if found:
        return pathlib.Path(found[-1]).parent
    initdb = shutil.which("initdb")
    return pathlib.Path(initdb).parent if initdb else None


@pytest.fixture(scope="module")
def postgres_url():
    """A PostgreSQL cluster of the test's own on 127.0.0.1, its socket in its own folder; the URL of its
    database for SQLAlchemy's asyncpg driver. The server refuses to run as root: it runs as the
    postgres user of Debian's package (nobody where there is none)."""
    binaries = server_binaries()
    if binaries is None:
        pytest.skip("no PostgreSQL server programs installed (Debian's postgresql package; .ci/run installs it)")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vesk-postgres-"))
    as_user: list[str] = []
    if os.geteuid() == 0:
        try:
            user = pwd.getpwnam("postgres")
        except KeyError:
            user = pwd.getpwnam("nobody")
        os.chown(folder, user.pw_uid, user.pw_gid)
        as_user = ["runuser", "-u", user.pw_name, "--"]
    # The server programs are not built for the sanitizer runtimes a sanitized run preloads.
    env = {k: v for k, v in os.environ.items() if k not in sanitizer_env.VARIABLES}
    data, port, log = folder / "data", free_port(), folder / "server.log"

    def run(*command: str) -> None:
        done = subprocess.run([*as_user, *command], env=env, capture_output=True, text=True, timeout=scaled(60))
        said = log.read_text() if log.exists() else ""
        assert done.returncode == 0, f"{command[0]} failed: {done.stdout}{done.stderr}{said}"

    started = False
    try:
        run(str(binaries / "initdb"), "-D", str(data), "-U", "postgres", "--auth=trust", "--locale=C",
            "-E", "UTF8", "--no-sync", "--no-instructions")
        options = f"-c listen_addresses=127.0.0.1 -p {port} -k {folder} -c fsync=off -c max_connections=50"
        started = True  # a start that fails half way may still leave a server to stop
        run(str(binaries / "pg_ctl"), "-D", str(data), "-l", str(log), "-w",
            "-t", str(int(scaled(60))), "-o", options, "start")
        yield f"postgresql+asyncpg://postgres@127.0.0.1:{port}/postgres"
    finally:
        if started:
            subprocess.run([*as_user, str(binaries / "pg_ctl"), "-D", str(data), "-m", "immediate", "stop"],
                           env=env, capture_output=True, timeout=scaled(60))
        shutil.rmtree(folder, ignore_errors=True)


def on_server_loop(coroutine):
    """Runs a coroutine on the loop that serves the test servers (the engine's connections belong to it)."""
    return asyncio.run_coroutine_threadsafe(coroutine, _ServerLoop.get()).result(timeout=scaled(60))


@pytest.fixture
def database_store(postgres_url):
    """(DatabaseTaskStore, its engine, the connections its pool threw away): two connections kept in
    the pool, up to six more opened and closed as the load asks."""
    from a2a.server.tasks import DatabaseTaskStore
    from sqlalchemy import event
    from sqlalchemy.ext.asyncio import create_async_engine

    engine = create_async_engine(postgres_url, pool_size=2, max_overflow=6, pool_timeout=scaled(30))
    thrown_away: list[str] = []
    event.listen(engine.sync_engine.pool, "invalidate", lambda _c, _r, error: thrown_away.append(repr(error)))
    store = DatabaseTaskStore(engine)
    on_server_loop(store.initialize())
    yield store, engine, thrown_away
    on_server_loop(engine.dispose())


def answer_to(text: str) -> str:
    return f"An answer to {text}."


def react_agent():
    model = reactive_chat_model(lambda messages: final_answer(answer_to(messages[-1].content)))
    return LangGraphReactAgent(name="answerer", instruction="Answer.", model=model, tools=[])


def adk_agent():
    def decide(request):
        return answer_to(" ".join(p.text for p in request.contents[-1].parts or [] if p.text))

    sam.use_script([decide] * SENDS, model="scripted-postgres-load")
    return GoogleADKAgent(name="answerer", instruction="Answer.", model="scripted-postgres-load")


@pytest.fixture(params=["LangGraphReactAgent", "GoogleADKAgent"])
def agent(request):
    yield {"LangGraphReactAgent": react_agent, "GoogleADKAgent": adk_agent}[request.param]()
    sam.clear_scripts()


async def test_a_load_of_sends_on_postgres_cuts_no_read_and_gives_back_every_connection(
        served, database_store, agent, logged_errors, caplog):
    store, engine, thrown_away = database_store
    server = served(types.SimpleNamespace(to_a2a=lambda card: agent.to_a2a(card, task_store=store)))
    # Each request reads its stored task as often as the loop lets it: every end meets a read.
    request_handler(server)._stored_end_interval = 0.0
    slots = asyncio.Semaphore(IN_FLIGHT)

    async def one(number: int):
        text = f"question {number}"
        async with slots:
            if number % 2:
                reply = await a2a_calls.stream(server.card, text)
                assert reply.errors == [] and reply.transport_error is None, reply
                assert [s.status.state for s in reply.finals] == [TaskState.completed], reply
                answered = "".join(p.root.text for a in reply.artifacts for p in a.artifact.parts)
            else:
                task = await a2a_calls.send(server.card, text)
                assert isinstance(task, Task) and task.status.state == TaskState.completed, task
                answered = "".join(p.root.text for a in task.artifacts for p in a.parts)
        assert answered == answer_to(text)

    await asyncio.wait_for(asyncio.gather(*(one(n) for n in range(SENDS))), scaled(120))
    # An abandoned future reports its exception when it is collected.
    gc.collect()
    warned = [r.getMessage() for r in caplog.records
              if r.name == "vesk_agents.a2a.server.served_app" and r.levelno >= logging.WARNING]
    handler = request_handler(server)
    found = {"errors logged": logged_errors(), "watch warnings": warned, "connections thrown away": thrown_away,
             "connections checked out": engine.pool.checkedout(),
             "watches left": {**handler._watchers, **handler._watch_reads}}
    assert found == {"errors logged": [], "watch warnings": [], "connections thrown away": [],
                     "connections checked out": 0, "watches left": {}}, engine.pool.status()
