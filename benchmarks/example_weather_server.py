"""A streamed weather question to the example weather server, read two ways.

The LangGraph weather server runs unchanged as `python -m ...` on port 8001
(its model a scripted OpenAI server on 127.0.0.1, so each request is two
model calls: the weather tool, then the answer). Each round sends the same
streamed question:

  client  the way the example streaming client sends it: discovery of the card,
          then the agent's `astream_to_agent`, every update read to the end
  sdk     the A2A SDK's own client: A2AClient.send_message_streaming on the same
          card, every event read to the end

Prints milliseconds per request (best of several rounds) and the ratio
client / sdk.
"""

import asyncio
import os
import pathlib
import sys
import time
import uuid

TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path[:0] = [str(TESTS), str(TESTS / "examples")]

import harness as h  # noqa: E402
import httpx  # noqa: E402
from a2a.client import A2AClient  # noqa: E402
from a2a.types import MessageSendParams, SendStreamingMessageRequest  # noqa: E402
from fixed_ports import fixed_ports  # noqa: E402

ROUNDS = 15
QUERY = "What is the weather in Jakarta?"


def weather_turn():
    return [h.tool_call("weather_tool", {"city": "Jakarta"}), h.answer_from_tool("Jakarta: {result}")]


async def with_client(agent, config):
    card = agent.discover_agents(config)[0]
    count = 0
    async for _ in agent.astream_to_agent(agent_card=card, message=QUERY):
        count += 1
    return count


async def with_sdk(agent, config):
    card = agent.discover_agents(config)[0]
    request = SendStreamingMessageRequest(
        id=str(uuid.uuid4()),
        params=MessageSendParams(message={"role": "user", "parts": [{"type": "text", "text": QUERY}],
                                          "messageId": str(uuid.uuid4())}))
    count = 0
    async with httpx.AsyncClient(timeout=60) as http_client:
        async for _ in A2AClient(httpx_client=http_client, agent_card=card).send_message_streaming(request):
            count += 1
    return count


async def measure(openai, agent, config):
    best = {}
    for name, read in (("client", with_client), ("sdk", with_sdk)) * ROUNDS:
        openai.script(*weather_turn())
        start = time.perf_counter()
        count = await read(agent, config)
        elapsed = time.perf_counter() - start
        assert count > 0, name
        best[name] = min(best.get(name, elapsed), elapsed)
    return best


def main():
    with h.ScriptedOpenAI() as openai, fixed_ports(8001), \
            h.serve_module("hello_world_a2a_langgraph_server", 8001, openai=openai):
        os.environ.setdefault("OPENAI_API_KEY", "sk-test-dummy")
        from langchain_openai import ChatOpenAI
        from vesk_agents.agent import LangGraphAgent
        from vesk_agents.agent.types import A2AClientConfig

        agent = LangGraphAgent(name="AssistantAgent", instruction="Benchmark client.",
                               model=ChatOpenAI(model="gpt-4.1", base_url=openai.base_url), tools=[])
        config = A2AClientConfig(discovery_urls=["http://localhost:8001"])
        openai.script(*weather_turn(), *weather_turn())
        asyncio.run(with_client(agent, config))  # warm up both paths
        openai.script(*weather_turn())
        asyncio.run(with_sdk(agent, config))
        best = asyncio.run(measure(openai, agent, config))
    print(f"client  {best['client'] * 1e3:8.2f} ms per streamed request")
    print(f"sdk     {best['sdk'] * 1e3:8.2f} ms per streamed request")
    print(f"ratio client / sdk: {best['client'] / best['sdk']:.2f}")


if __name__ == "__main__":
    main()
