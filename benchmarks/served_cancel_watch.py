"""What it costs a served agent to learn of a cancel stored by another process, and how soon it does.

A LangGraphReactAgent whose scripted model calls a plain tool that sleeps and reports nothing runs
RUNNING tasks at once through the package's request handler (non-blocking message/send), over

  memory    an InMemoryTaskStore (nothing to watch: only this process holds it)
  database  a DatabaseTaskStore on a SQLite file (aiosqlite), which other processes may share

While every task sits in its tool for WINDOW seconds, it counts the store reads the handler makes and
the process CPU time spent, per running task and second. Then a second handler on its own engine
over the same database file (standing for another process) cancels each task, and the time from the
cancel's answer to the tool's cancellation is printed (its median and its worst), which the watch's
interval bounds.
"""

import asyncio
import pathlib
import statistics
import sys
import tempfile
import time
import uuid

TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(TESTS / "a2a" / "server"))

RUNNING, WINDOW = 50, 3.0


def counting(store_class):
    class Counting(store_class):
        reads = 0

        async def get(self, task_id):
            type(self).reads += 1
            return await super().get(task_id)

    return Counting


async def run(kind: str, folder: pathlib.Path) -> dict[str, float]:
    from a2a.server.tasks import DatabaseTaskStore, InMemoryTaskStore
    from a2a.types import Message, MessageSendConfiguration, MessageSendParams, Part, Role, TaskIdParams, TextPart
    from langchain_core.messages import ToolMessage
    from langchain_core.tools import StructuredTool
    from sqlalchemy.ext.asyncio import create_async_engine

    from scripted_agents import reactive_chat_model
    from scripted_models import final_answer, tool_call_message
    from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor
    from vesk_agents.a2a.server.served_app import _RequestHandler
    from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent

    resting, cancelled = {}, {}

    async def rest(name: str) -> str:
        resting[name].set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled[name] = time.perf_counter()
            raise
        return "rested"

    def decide(messages):
        if isinstance(messages[-1], ToolMessage):
            return final_answer("Rested.")
        return tool_call_message(("rest", {"name": messages[-1].content}))

    agent = LangGraphReactAgent(name="rester", instruction="Rest.", model=reactive_chat_model(decide),
                                tools=[StructuredTool.from_function(coroutine=rest, name="rest",
                                                                    description="Rest, reporting nothing.")])
    engines = []
    if kind == "memory":
        store = counting(InMemoryTaskStore)()
        other = store
    else:
        database = folder / f"{uuid.uuid4().hex}.db"
        engines = [create_async_engine(f"sqlite+aiosqlite:///{database}") for _ in range(2)]
        store = counting(DatabaseTaskStore)(engines[0])
        await store.initialize()
        other = DatabaseTaskStore(engines[1], create_table=False)
    handler = _RequestHandler(agent_executor=LangGraphA2AExecutor(agent), task_store=store)
    canceller = _RequestHandler(agent_executor=LangGraphA2AExecutor(agent), task_store=other)

    task_ids = {}
    for index in range(RUNNING):
        name = f"run-{index}"
        resting[name] = asyncio.Event()
        message = Message(role=Role.user, parts=[Part(root=TextPart(text=name))], messageId=str(uuid.uuid4()))
        configuration = MessageSendConfiguration(blocking=False, acceptedOutputModes=[])
        task = await handler.on_message_send(MessageSendParams(message=message, configuration=configuration))
        task_ids[name] = task.id
    await asyncio.gather(*(event.wait() for event in resting.values()))
    await asyncio.sleep(0.5)  # the last updates of the runs' starts are stored

    reads, cpu, wall = store.reads, time.process_time(), time.perf_counter()
    await asyncio.sleep(WINDOW)
    wall = time.perf_counter() - wall
    figures = {"reads": (store.reads - reads) / RUNNING / wall,
               "cpu": (time.process_time() - cpu) / RUNNING / wall}

    delays = []
    for name, task_id in task_ids.items():
        await canceller.on_cancel_task(TaskIdParams(id=task_id))
        answered = time.perf_counter()
        while name not in cancelled:
            await asyncio.sleep(0.005)
        delays.append(max(0.0, cancelled[name] - answered))
    figures["median"], figures["worst"] = statistics.median(delays), max(delays)
    while handler._working:
        await asyncio.sleep(0.01)
    for engine in engines:
        await engine.dispose()
    return figures


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        results = {kind: asyncio.run(run(kind, pathlib.Path(folder))) for kind in ("memory", "database")}
    print(f"{RUNNING} tasks each in a plain tool that reports nothing, for {WINDOW:.0f} s")
    for kind, f in results.items():
        print(f"  {kind:8s} {f['reads']:5.2f} store reads and {f['cpu'] * 1e6:7.1f} us CPU per running task and "
              f"second; a cancel stored elsewhere reaches the tool after {f['median'] * 1000:6.1f} ms "
              f"(median), {f['worst'] * 1000:6.1f} ms (worst)")


if __name__ == "__main__":
    main()
