"""The A2A connector's own cost per streamed update.

A real A2A server (the SDK's Starlette application under uvicorn,
tests/a2a_servers.py) runs in a child process and answers every request with
the same reply of N updates: working status updates with step metadata, tool
steps and streamed answer chunks, as this system's executors send them, then the
final update that completes the task. The reply is read in two ways, each round:

  sdk        the A2A SDK's client alone: A2AClient.send_message_streaming
  connector  A2AConnector.astream_to_agent (request building, the same SDK
             read, conversion, time tracking and normalisation of every update)

1. replayed: the SSE body the server sent is recorded once and served again by
   an httpx MockTransport (passed to the connector through "http_kwargs"), so
   both readers parse exactly the same bytes with no server or network time:
   the difference is the connector's own cost per update.
2. live: both read from the server itself (wall clock; the server's pace
   dominates, so this ratio shows what a caller notices).

Prints microseconds per update (a reply's time over its working updates), the
difference and the ratio connector / sdk, best of several rounds.
"""

import asyncio
import os
import pathlib
import subprocess
import sys
import time
import uuid

TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))

import httpx  # noqa: E402
from a2a.client import A2AClient  # noqa: E402
from a2a.types import MessageSendParams, SendStreamingMessageRequest  # noqa: E402
from a2a_servers import agent_card  # noqa: E402

from vesk_agents.utils.a2a_connector import A2AConnector  # noqa: E402

UPDATES = 600  # working updates per reply, before the final one that completes the task
ROUNDS = 5

SERVER = f"""
import sys, time
sys.path.insert(0, {str(TESTS)!r})
from a2a.types import TaskState
from a2a_servers import A2AServer, ScriptedExecutor, events as ev

def reply(ctx):
    steps = []
    for i in range({UPDATES} // 3):
        steps.append(ev.status(ctx, TaskState.working, f"Step {{i}}",
                               metadata={{"kind": "agent_step", "status": "running", "time": 0.01 * i}}))
        steps.append(ev.tool_call(ctx, {{"name": "lookup", "args": {{"i": i}}}}, agent_name="remote"))
        steps.append(ev.text_artifact(ctx, f"piece {{i}} ", name="streaming_response", artifact_id=f"a{{i}}",
                                      last_chunk=False, metadata={{"time": 0.01 * i}}))
    # A real server ends its task; a stream without a final event is an unfinished task.
    steps.append(ev.status(ctx, TaskState.completed, "Task completed successfully.", final=True))
    return steps

server = A2AServer(ScriptedExecutor(reply)).start()
print(server.url, flush=True)
sys.stdin.read()
server.stop()
"""


async def record(card):
    """The raw SSE body of one reply."""
    request = SendStreamingMessageRequest(
        id=str(uuid.uuid4()),
        params=MessageSendParams(message={"role": "user", "parts": [{"type": "text", "text": "go"}],
                                          "messageId": str(uuid.uuid4())}, metadata={}))
    async with httpx.AsyncClient(timeout=None) as client:
        async with client.stream("POST", card.url, json=request.model_dump(mode="json", exclude_none=True)) as r:
            return b"".join([chunk async for chunk in r.aiter_raw()])


def replaying(body):
    return httpx.MockTransport(
        lambda request: httpx.Response(200, headers={"content-type": "text/event-stream"}, content=body))


# What each reader yields of one reply: the SDK every event; the connector every
# working update, and the final result that the closing status of the task makes.
async def read_with_sdk(card, **http_kwargs):
    request = SendStreamingMessageRequest(
        id=str(uuid.uuid4()),
        params=MessageSendParams(message={"role": "user", "parts": [{"type": "text", "text": "go"}],
                                          "messageId": str(uuid.uuid4())}, metadata={}))
    count = 0
    async with httpx.AsyncClient(**http_kwargs) as http_client:
        async for _ in A2AClient(httpx_client=http_client, agent_card=card).send_message_streaming(request):
            count += 1
    return count


async def read_with_connector(card, **http_kwargs):
    count = 0
    async for _ in A2AConnector.astream_to_agent(card, "go", **({"http_kwargs": http_kwargs} if http_kwargs else {})):
        count += 1
    return count


READ = {read_with_sdk: UPDATES + 1, read_with_connector: UPDATES + 1}


async def timed(read, card, **http_kwargs):
    start = time.perf_counter()
    count = await read(card, **http_kwargs)
    elapsed = time.perf_counter() - start
    assert count == READ[read], count
    return elapsed / UPDATES * 1e6


async def best(card, **http_kwargs):
    await read_with_sdk(card, **http_kwargs)  # warm up both paths
    await read_with_connector(card, **http_kwargs)
    sdk, connector = [], []
    for _ in range(ROUNDS):
        sdk.append(await timed(read_with_sdk, card, **http_kwargs))
        connector.append(await timed(read_with_connector, card, **http_kwargs))
    return min(sdk), min(connector)


async def measure(card):
    body = await record(card)
    replayed = await best(card, transport=replaying(body))
    live = await best(card)
    return replayed, live


def row(label, sdk, connector):
    print(f"  {label:<9} sdk alone {sdk:7.1f} us/update   A2AConnector {connector:7.1f} us/update   "
          f"difference {connector - sdk:6.1f} us   ratio connector/sdk {connector / sdk:5.2f}")


def main():
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env, text=True)
    try:
        url = server.stdout.readline().strip()
        replayed, live = asyncio.run(measure(agent_card(url)))
    finally:
        server.stdin.close()
        server.wait(timeout=30)
    print(f"A2A stream of {UPDATES} updates, best of {ROUNDS} rounds")
    row("replayed", *replayed)
    row("live", *live)


if __name__ == "__main__":
    main()
