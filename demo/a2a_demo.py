"""Demo: an agent served over A2A, discovered and called by another agent.

1. "weather_agent", a LangGraphReactAgent with two real tools
   (get_weather, and make_chart, which returns a PNG file as an artifact), is served through
   `to_a2a` by uvicorn on a free 127.0.0.1 port.
2. "travel_planner", a client agent, discovers the served agent's card at
   "/.well-known/agent.json" and streams a question to it.
3. Every task update is printed as it arrives: status, tool steps, artifact chunks and files,
   the final answer, step metadata and token usage.
4. The server stops.

With OPENAI_API_KEY set the agents use ChatOpenAI (at OPENAI_BASE_URL when that is set, for an
OpenAI-compatible server); without it they use scripted chat models (tests/scripted_models.py) and
nothing leaves the machine. The first line says which; the rest runs the same either way.

    python demo/a2a_demo.py
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import pathlib
import socket
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import uvicorn  # noqa: E402
from a2a.types import AgentCapabilities, AgentCard, AgentSkill  # noqa: E402
from langchain_core.messages import AIMessage, ToolMessage  # noqa: E402
from langchain_core.tools import StructuredTool  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402

from vesk_agents.agent import LangGraphReactAgent  # noqa: E402
from vesk_agents.agent.types import A2AClientConfig  # noqa: E402
from vesk_agents.utils.artifact_helpers import create_artifact_command  # noqa: E402

PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201e5278d1a0000000049454e44ae426082"
)
WEATHER = {"jakarta": "31°C, humid, scattered showers", "bandung": "24°C, cloudy"}


async def get_weather(city: str) -> str:
    """Current weather of a city."""
    await asyncio.sleep(0.05)
    return WEATHER.get(city.lower(), "no data")


async def make_chart(city: str):
    """A temperature chart of a city, as a PNG file."""
    return create_artifact_command(result=f"Chart of {city} created.", artifact_data=PNG,
                                   artifact_name=f"{city.lower()}_temperature.png",
                                   artifact_description=f"Temperature chart of {city}", mime_type="image/png")


class WeatherModel(ScriptedChatModel):
    """Asks for both tools on the question, then answers from their results (in pieces)."""

    def _next_response(self, messages, kwargs):
        names = {call["id"]: call["name"] for m in messages if isinstance(m, AIMessage) for call in m.tool_calls}
        results = {names.get(m.tool_call_id): m.content for m in messages if isinstance(m, ToolMessage)}
        if not results:
            return tool_call_message(("get_weather", {"city": "Jakarta"}), ("make_chart", {"city": "Jakarta"}),
                                     usage={"input_tokens": 42, "output_tokens": 18, "total_tokens": 60})
        return final_answer(f"Jakarta right now: {results['get_weather']}. Pack an umbrella; the chart is attached.",
                            usage={"input_tokens": 77, "output_tokens": 21, "total_tokens": 98})


OPENAI_MODEL = "gpt-4o-mini"


def chat_models() -> tuple[str, object, object]:
    """What the demo runs on (a line saying which) and the two agents' chat models."""
    if not os.environ.get("OPENAI_API_KEY"):
        return ("Model: scripted (offline; set OPENAI_API_KEY to use ChatOpenAI)",
                WeatherModel(), ScriptedChatModel(responses=[]))
    from langchain_openai import ChatOpenAI

    # ChatOpenAI reads OPENAI_API_KEY and OPENAI_BASE_URL itself.
    where = os.environ.get("OPENAI_BASE_URL") or "api.openai.com"
    return (f"Model: ChatOpenAI {OPENAI_MODEL} at {where} (OPENAI_API_KEY is set)",
            ChatOpenAI(model=OPENAI_MODEL), ChatOpenAI(model=OPENAI_MODEL))


def free_socket() -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    return sock


def card_for(url: str) -> AgentCard:
    return AgentCard(
        name="weather_agent", description="Answers weather questions and draws temperature charts.", url=url,
        version="1.0.0", capabilities=AgentCapabilities(streaming=True), defaultInputModes=["text"],
        defaultOutputModes=["text"],
        skills=[AgentSkill(id="weather", name="Weather", description="Current weather and charts.",
                           tags=["weather"], examples=["What's the weather in Jakarta?"])],
    )


class Server:
    """uvicorn serving one application in a background thread."""

    def __init__(self, app, sock: socket.socket) -> None:
        self.server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
        self.thread = threading.Thread(target=self.server.run, kwargs={"sockets": [sock]}, daemon=True)

    def __enter__(self) -> Server:
        self.thread.start()
        deadline = time.monotonic() + 10
        while not self.server.started:
            if time.monotonic() > deadline:
                raise RuntimeError("the A2A server did not start")
            time.sleep(0.01)
        return self

    def __exit__(self, *exc) -> None:
        self.server.should_exit = True
        self.thread.join(timeout=10)


def show(update: dict) -> None:
    """One update, the way a caller of astream_to_agent sees it."""
    metadata = update.get("metadata") or {}
    state = update.get("task_state") or update.get("status")
    step = " ".join(f"{key}={metadata[key]}" for key in ("kind", "status") if metadata.get(key))
    took = metadata.get("time")
    print(f"[{state}] {update.get('content')!r}")
    print(f"    step: {step or '-'}" + (f"  time={took:.3f}s" if isinstance(took, (int, float)) else ""))
    tool_info = metadata.get("tool_info")
    if tool_info:
        print(f"    tool: {json.dumps(tool_info, ensure_ascii=False, default=str)[:160]}")
    for key in ("step_usage", "total_usage"):
        if metadata.get(key):
            print(f"    {key}: {metadata[key]}")
    for artifact in update.get("artifacts") or []:
        kind = artifact.get("mime_type") or artifact.get("content_type")
        print(f"    artifact: {artifact.get('name')} ({kind}) id={str(artifact.get('artifact_id'))[:8]}")


async def main() -> None:
    which, weather_model, planner_model = chat_models()
    print(which)
    sock = free_socket()
    url = f"http://127.0.0.1:{sock.getsockname()[1]}/"
    tools = [StructuredTool.from_function(coroutine=f, name=f.__name__, description=f.__doc__)
             for f in (get_weather, make_chart)]
    served = LangGraphReactAgent(name="weather_agent", instruction="Answer weather questions with the tools.",
                                 model=weather_model, tools=tools)
    planner = LangGraphReactAgent(name="travel_planner", instruction="Plan trips.",
                                  model=planner_model)

    with Server(served.to_a2a(card_for(url)), sock):
        print(f"weather_agent is served over A2A at {url}")
        cards = await asyncio.to_thread(planner.discover_agents, A2AClientConfig(discovery_urls=[url]))
        card = cards[0]
        print(f"travel_planner discovered {card.name!r}: {card.description}")
        print("travel_planner asks: What's the weather in Jakarta? Draw me a chart.\n")
        async for update in planner.astream_to_agent(card, "What's the weather in Jakarta? Draw me a chart.",
                                                     metadata={"user_id": "demo-user"}):
            show(update)
    print("\nThe server has stopped.")


if __name__ == "__main__":
    # The library logs every step at INFO on stderr; the demo shows the updates instead.
    logging.getLogger().setLevel(logging.WARNING)
    asyncio.run(main())
