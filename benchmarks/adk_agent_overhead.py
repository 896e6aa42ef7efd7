"""ADK agent overhead: one turn through GoogleADKAgent vs the same turn on ADK's Runner by hand.

Both sides run the same native LlmAgent over a scripted ADK model with one tool, so every turn is
model call, tool call, model call, in a fresh in-memory session. The agent adds its run
environment (session, runner, user message) and the event conversion of `arun` (final text, tool
calls) or of `arun_a2a_stream` (the status items the A2A executor serves); by hand, the loop only
reads the events up to the final response. Prints the median time per turn of each and the ratios,
measured in one process run.
"""

import asyncio
import logging
import pathlib
import statistics
import sys
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import scripted_adk_models as sam  # noqa: E402
from google.adk import Runner  # noqa: E402
from google.genai import types  # noqa: E402

from vesk_agents.agent import GoogleADKAgent  # noqa: E402

RUNS = 300
WARMUP = 30
MODEL = "scripted-bench"


def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


def decide(request):
    last = request.contents[-1]
    responses = [p.function_response for p in last.parts or [] if p.function_response]
    if responses:
        return str(responses[0].response["result"])
    return sam.call("add", {"a": 1, "b": 2})


async def timed(run, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        await run()
        times.append(time.perf_counter() - start)
    return times


async def main():
    logging.getLogger("vesk_agents").setLevel(logging.WARNING)
    logging.getLogger("google_adk").setLevel(logging.WARNING)
    sam.use_script([decide] * (6 * (RUNS + WARMUP) + 10), model=MODEL)
    agent = GoogleADKAgent(name="bench", instruction="Add numbers.", model=MODEL, tools=[add])
    native = agent.adk_native_agent
    service = agent.session_service

    async def through_arun():
        result = await agent.arun("1 + 2?")
        assert result["output"] == "3", result

    async def through_a2a_stream():
        items = [item async for item in agent.arun_a2a_stream("1 + 2?")]
        assert items[-1] == {"status": "completed", "content": "3"}, items

    async def by_hand():
        session_id = str(uuid.uuid4())
        service.create_session(app_name="bench_app", user_id="u", session_id=session_id)
        runner = Runner(agent=native, app_name="bench_app", session_service=service)
        message = types.Content(role="user", parts=[types.Part.from_text(text="1 + 2?")])
        answer = None
        async for event in runner.run_async(user_id="u", session_id=session_id, new_message=message):
            if event.is_final_response():
                answer = event.content.parts[0].text
                break
        assert answer == "3", answer

    runs = {"arun": through_arun, "arun_a2a_stream": through_a2a_stream, "Runner by hand": by_hand}
    for run in runs.values():
        await timed(run, WARMUP)
    medians = {name: statistics.median(await timed(run, RUNS)) for name, run in runs.items()}
    base = medians["Runner by hand"]
    print(f"ADK agent overhead ({RUNS} turns each: model, tool, model)")
    for name, median in medians.items():
        print(f"  {name:16} {median * 1e6:9.1f} us/turn   {median / base:5.2f}x the Runner by hand")


if __name__ == "__main__":
    asyncio.run(main())
