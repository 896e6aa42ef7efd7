"""The cost of conversation memory per agent run, on the scripted mem0 service.

The scripted mem0 REST service (tests/mem0_service.py) runs in a child process, so
it does not share this interpreter's lock. A LangGraphReactAgent over a scripted
chat model answers one query per run, measured three ways each round:

  plain    the agent without memory (its memory set to None)
  memory   the same agent with its mem0 memory: a search before the run,
           the recalled memories put in front of the query, a save after it,
           through mem0's client and the service
  hooks    the same agent with a second Mem0Memory whose client answers
           at once what the service answered (the same hits), so only the
           memory hooks' own work remains: Mem0Memory and the agent's hooks

hooks - plain is the memory hooks' own cost per run; memory - plain is what a
caller notices (mostly mem0's client and the HTTP round trips). Log output is
kept at WARNING, so log handlers are not measured. Prints microseconds per run
and the ratios to the plain run, best of several rounds.
"""

import asyncio
import logging
import os
import pathlib
import subprocess
import sys
import tempfile
import time

TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))

from mem0_service import API_KEY, isolate_client  # noqa: E402

isolate_client(tempfile.mkdtemp(prefix="mem0-bench-"))

from scripted_models import ScriptedChatModel  # noqa: E402

from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent  # noqa: E402
from vesk_agents.memory.mem0_memory import Mem0Memory  # noqa: E402

RUNS = 100  # per round and way
ROUNDS = 9
USER = "bench-user"
QUERY = "Which city do I live in, and what do I like to drink?"
ANSWER = "You live in Oslo and like tea."
SEEDED = ["I live in Oslo.", "I like tea.", "My name is Ada."]


def agent(**kwargs):
    model = ScriptedChatModel(responses=[ANSWER] * (3 * RUNS * ROUNDS + 10))
    return LangGraphReactAgent(name="bench", instruction="Answer briefly.", model=model, **kwargs)


class Answering:
    """A mem0 client that answers at once: every search with the given hits."""

    api_key = API_KEY

    def __init__(self, hits):
        self.hits = hits

    def search(self, **kwargs):
        return self.hits

    def add(self, messages, **kwargs):
        return {"results": []}


async def per_run(call):
    start = time.perf_counter()
    for _ in range(RUNS):
        await call()
    return (time.perf_counter() - start) / RUNS * 1e6


async def main():
    service = subprocess.Popen(
        [sys.executable, str(TESTS / "mem0_service.py"), "--port", "0"], stdout=subprocess.PIPE, text=True
    )
    try:
        base_url = service.stdout.readline().split()[-1]
        os.environ.update({"MEM0_BASE_URL": base_url, "MEM0_API_KEY": API_KEY})
        logging.getLogger().setLevel(logging.WARNING)
        # One agent throughout, its memory switched per way: separate agent
        # objects differ in run time by more than the hooks cost.
        runner = agent(memory_backend="mem0")
        logging.getLogger("vesk_agents").setLevel(logging.WARNING)
        service_memory = runner.memory
        client = service_memory._client
        for fact in SEEDED:
            client.add([{"role": "user", "content": fact}], user_id=USER, output_format="v1.1")
        instant_memory = Mem0Memory()
        instant_memory._client = Answering(client.search(query=QUERY, user_id=USER, limit=5))
        ways = {"plain": None, "memory": service_memory, "hooks": instant_memory}

        async def run():
            await runner.arun(QUERY, memory_user_id=USER)

        # One check that both memory ways really recall: the prompt carries the block.
        for memory in (service_memory, instant_memory):
            runner.memory = memory
            await run()
            assert "<RELEVANT_MEMORY>" in runner.model.calls[-1][-1].content
        best = dict.fromkeys(ways, float("inf"))
        for _ in range(ROUNDS):
            for name, memory in ways.items():
                runner.memory = memory
                best[name] = min(best[name], await per_run(run))
    finally:
        service.terminate()
        service.wait(timeout=10)

    own = best["hooks"] - best["plain"]
    print(f"agent run without memory          {best['plain']:9.1f} us")
    print(f"with memory, instant client       {best['hooks']:9.1f} us")
    print(f"with memory, mem0 client+service  {best['memory']:9.1f} us")
    print(f"memory hooks' own cost per run    {own:9.1f} us")
    print(f"ratio hooks / plain               {best['hooks'] / best['plain']:9.2f}")
    print(f"ratio memory (service) / plain    {best['memory'] / best['plain']:9.2f}")


if __name__ == "__main__":
    asyncio.run(main())
