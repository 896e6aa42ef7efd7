"""A served agent under load: requests per second and server CPU per request at 64 requests in flight.

A LangGraphReactAgent with a scripted model (one answer, no tools) is served under uvicorn in a child
process on 127.0.0.1, in two ways:

  sdk      the A2A SDK's own application and request handler over the agent's executor
  package  the application the agent's to_a2a builds (JSON-RPC checks, settling of every request)

The parent streams REQUESTS message/stream requests, 64 at a time, through one HTTP client and reads each
reply to its end. Server CPU is the child's user+system time (from /proc) over the run. Prints both
figures for each way and the ratios package / sdk, best of ROUNDS rounds.
"""

import asyncio
import json
import os
import pathlib
import socket
import subprocess
import sys
import time
import uuid

TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(TESTS / "a2a" / "server"))

IN_FLIGHT, REQUESTS, ROUNDS = 64, 640, 3
# Idle kept-alive connections are given up by the client, well before the server would time them out:
# a server that closes one just as the client sends on it resets that request (httpx.ReadError), and
# the two defaults are equal (5 s). Only the client knows when it will reuse a connection, and on a busy
# machine a pooled connection can sit idle that long in the middle of a round.
CLIENT_KEEP_ALIVE, SERVER_KEEP_ALIVE = 5, 60


def serve(mode: str, port: int) -> None:
    import uvicorn
    from a2a.server.apps import A2AStarletteApplication
    from a2a.server.request_handlers import DefaultRequestHandler
    from a2a.server.tasks import InMemoryTaskStore

    from a2a_servers import agent_card
    from scripted_agents import reactive_chat_model
    from scripted_models import final_answer
    from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor
    from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent

    agent = LangGraphReactAgent(name="load", instruction="Answer.",
                                model=reactive_chat_model(lambda messages: final_answer("Loaded answer.")))
    card = agent_card(f"http://127.0.0.1:{port}/", name="Load")
    if mode == "sdk":
        handler = DefaultRequestHandler(agent_executor=LangGraphA2AExecutor(agent), task_store=InMemoryTaskStore())
        app = A2AStarletteApplication(agent_card=card, http_handler=handler).build()
    else:
        app = agent.to_a2a(card)
    uvicorn.run(app, host="127.0.0.1", port=port, log_level="critical", lifespan="off",
                timeout_keep_alive=SERVER_KEEP_ALIVE)


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def load(url: str) -> tuple[float, float]:
    import httpx

    body = lambda: {"jsonrpc": "2.0", "id": str(uuid.uuid4()), "method": "message/stream",  # noqa: E731
                    "params": {"message": {"role": "user", "parts": [{"kind": "text", "text": "hi"}],
                                           "messageId": str(uuid.uuid4())}}}
    gate = asyncio.Semaphore(IN_FLIGHT)
    finals = 0

    async def one(http):
        nonlocal finals
        async with gate, http.stream("POST", url, json=body()) as response:
            async for line in response.aiter_lines():
                if line.startswith("data:") and json.loads(line[5:])["result"].get("final"):
                    finals += 1

    async with httpx.AsyncClient(timeout=60, limits=httpx.Limits(max_connections=IN_FLIGHT,
                                                                keepalive_expiry=CLIENT_KEEP_ALIVE)) as http:
        await asyncio.gather(*(one(http) for _ in range(8)))  # warm up
        finals = 0
        started = time.perf_counter()
        await asyncio.gather(*(one(http) for _ in range(REQUESTS)))
        elapsed = time.perf_counter() - started
    assert finals == REQUESTS, finals
    return elapsed, finals


def measure(mode: str) -> tuple[float, float]:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    child = subprocess.Popen([sys.executable, __file__, "--serve", mode, str(port)], env=os.environ.copy())
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or child.poll() is not None:
                    raise RuntimeError(f"{mode} server did not start")
                time.sleep(0.1)
        best_rate, best_cpu = 0.0, float("inf")
        for _ in range(ROUNDS):
            before = cpu_seconds(child.pid)
            elapsed, done = asyncio.run(load(f"http://127.0.0.1:{port}/"))
            cpu = (cpu_seconds(child.pid) - before) / done
            best_rate, best_cpu = max(best_rate, done / elapsed), min(best_cpu, cpu)
        return best_rate, best_cpu
    finally:
        child.terminate()
        child.wait(timeout=30)


def main() -> None:
    results = {mode: measure(mode) for mode in ("sdk", "package")}
    print(f"{REQUESTS} streamed requests, {IN_FLIGHT} in flight, best of {ROUNDS}")
    for mode, (rate, cpu) in results.items():
        print(f"  {mode:8s} {rate:8.1f} requests/s   {cpu * 1000:7.2f} ms server CPU per request")
    (sdk_rate, sdk_cpu), (rate, cpu) = results["sdk"], results["package"]
    print(f"  package / sdk: requests/s {rate / sdk_rate:.2f}, CPU per request {cpu / sdk_cpu:.2f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        main()
