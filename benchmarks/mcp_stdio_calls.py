"""Tool calls of the demo forecast server over stdio, made two ways, on one event loop.

  shared       the LangChain MCP client's tool, as graph agents call it: every call goes
               through the loop's one session to the server, started by the first call
  own session  the same call in a session of its own, as each call was made before: start
               the server, initialise, call, stop it

Prints milliseconds per call (best mean of several rounds) and the ratio; a shared call is
meant to cost at most 300 ms once the server runs.
"""

import asyncio

from vesk_tools.mcp.client import create_session

from _timing import best_mean_seconds
from vesk_agents.examples.mcp_configs.configs import mcp_config_stdio
from vesk_agents.mcp.client import LangchainMCPClient

ROUNDS = 5
REPEATS = 10
ARGUMENTS = {"day": "monday"}


async def main():
    (settings,) = mcp_config_stdio.values()
    (forecast,) = await LangchainMCPClient(mcp_config_stdio).get_tools()

    async def shared():
        return await forecast.ainvoke(ARGUMENTS)

    async def own_session():
        async with create_session(settings) as session:
            await session.initialize()
            result = await session.call_tool(forecast.name, ARGUMENTS)
        return result.content[0].text

    expected = await shared()
    times = await best_mean_seconds({"shared": shared, "own session": own_session}, ROUNDS, REPEATS, expected)
    for name, seconds in times.items():
        print(f"{name:12s} {seconds * 1000:8.1f} ms per call")
    print(f"own session / shared: {times['own session'] / times['shared']:.0f}x"
          f" (shared {'within' if times['shared'] <= 0.3 else 'OVER'} 300 ms)")


if __name__ == "__main__":
    asyncio.run(main())
