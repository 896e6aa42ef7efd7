"""A tool of a GoogleADKAgent run that starts an async generator of its own and drops it: the
generator's `finally` runs as it is dropped, also where the thread has no async-generator hooks
(`nest_asyncio.apply()` then `asyncio.run`, as the package's multi-agent ADK example does), where no
loop finalizer would ever close it. nest_asyncio patches asyncio for the whole process, so the runs
are in a child."""

import pathlib
import subprocess
import sys
import textwrap

from bounds import scaled

CHILD = textwrap.dedent("""
    import asyncio, sys
    sys.path.insert(0, sys.argv[1])
    import nest_asyncio
    nest_asyncio.apply()
    import scripted_adk_models as sam
    from vesk_agents.agent.google_adk_agent import GoogleADKAgent

    cleaned, seen_by_the_tool = [], []

    async def ticker():
        try:
            while True:
                yield "tick"
        finally:
            cleaned.append("ticker")

    async def read_one_tick() -> str:
        \"\"\"Read one tick of a ticker.\"\"\"
        ticks = ticker()
        tick = await ticks.__anext__()
        del ticks
        seen_by_the_tool[:] = cleaned
        return tick

    agent = GoogleADKAgent(name="ticks", instruction="Tick.", model=sam.DEFAULT_MODEL, tools=[read_one_tick])

    async def main(road):
        assert sys.get_asyncgen_hooks() == (None, None), sys.get_asyncgen_hooks()
        sam.use_script([sam.call("read_one_tick", {}), "Ticked."])
        if road == "arun":
            await agent.arun("Tick")
        elif road == "arun_stream":
            [chunk async for chunk in agent.arun_stream("Tick")]
        else:
            [item async for item in agent.arun_a2a_stream("Tick")]
        return seen_by_the_tool

    for road in ("arun", "arun_stream", "arun_a2a_stream"):
        cleaned.clear()
        seen_by_the_tool.clear()
        print(road, asyncio.run(main(road)))
""")


def test_a_generator_a_tool_drops_runs_its_clean_up_without_asyncgen_hooks(tmp_path):
    tests_dir = str(pathlib.Path(__file__).resolve().parents[1])
    done = subprocess.run([sys.executable, "-c", CHILD, tests_dir], capture_output=True, text=True,
                          timeout=scaled(120), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [
        "arun ['ticker']", "arun_stream ['ticker']", "arun_a2a_stream ['ticker']"
    ], done.stderr[-3000:]
