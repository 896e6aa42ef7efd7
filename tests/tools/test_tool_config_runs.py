"""Per-tool configuration end to end: a configurable tool in a ReAct agent, run directly and over A2A."""

import uuid

import httpx
import pytest
from a2a.client import A2AClient
from a2a.types import Message, MessageSendParams, Part, Role, SendMessageRequest, TextPart
from bounds import scaled
from a2a_servers import A2AServer
from langchain_core.messages import ToolMessage
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import BaseTool
from pydantic import BaseModel
from scripted_models import ScriptedChatModel, final_answer, tool_call_message

from vesk_agents.agent import LangGraphReactAgent
from vesk_agents.agent import base_langgraph_agent as bla


class UnitsConfig(BaseModel):
    units: str
    precision: int = 0


class WeatherTool(BaseTool):
    name: str = "weather"
    description: str = "Tells the temperature of a city."
    tool_config_schema: type[BaseModel] = UnitsConfig

    def _run(self, city: str, config: RunnableConfig) -> str:
        chosen = self.get_tool_config(config)
        if chosen is None:
            return f"{city}: 20 (no units)"
        return f"{city}: 20 {chosen.units} ({chosen.precision} decimals)"


def weather_turn(city):
    return [tool_call_message(("weather", {"city": city})), final_answer(f"Weather told for {city}.")]


def tool_outputs(model):
    return [m.content for call in model.calls for m in call if isinstance(m, ToolMessage)]


def make_agent(turns, tool_configs=None, name="forecaster"):
    model = ScriptedChatModel(responses=[step for turn in turns for step in turn])
    tool = WeatherTool()
    agent = LangGraphReactAgent(name=name, instruction="Tell the weather.", model=model, tools=[tool],
                                tool_configs=tool_configs)
    return agent, tool, model


async def test_request_tool_configs_hold_for_their_run_only(caplog):
    caplog.set_level("INFO", logger=bla.logger.name)
    agent, tool, model = make_agent([weather_turn("Oslo"), weather_turn("Rome"), weather_turn("Lima")],
                                    tool_configs={"weather": {"units": "celsius"}})
    assert tool.get_default_config() == UnitsConfig(units="celsius")
    assert [r.getMessage() for r in caplog.records if "tool 'weather'" in r.getMessage()] == [
        "Agent 'forecaster': Auto-injected config capabilities into tool 'weather'",
        "Agent 'forecaster': Configured tool 'weather' with agent defaults",
    ]

    await agent.arun("Oslo?")
    await agent.arun("Rome?", metadata={"tool_configs": {"weather": {"units": "fahrenheit", "precision": 1}}})
    await agent.arun("Lima?")

    assert tool_outputs(model) == [
        "Oslo: 20 celsius (0 decimals)",
        "Rome: 20 fahrenheit (1 decimals)",
        "Lima: 20 celsius (0 decimals)",
    ]
    assert tool.get_default_config() == UnitsConfig(units="celsius")


async def test_flattened_request_keys_and_a_rejected_entry_fall_through_to_the_next_source():
    agent, tool, model = make_agent([weather_turn("Oslo"), weather_turn("Rome")])
    await agent.arun("Oslo?", metadata={"units": "kelvin"})
    await agent.arun("Rome?", metadata={"tool_configs": {"weather": {"precision": "many"}}})

    assert tool_outputs(model) == ["Oslo: 20 kelvin (0 decimals)", "Rome: 20 (no units)"]


def test_a_tool_shared_by_a_second_agent_keeps_the_first_agents_default(caplog):
    caplog.set_level("INFO", logger=bla.logger.name)
    _, tool, _ = make_agent([], tool_configs={"weather": {"units": "celsius"}}, name="first")
    LangGraphReactAgent(name="second", instruction="i", model=ScriptedChatModel(), tools=[tool],
                        tool_configs={"weather": {"units": "kelvin"}})

    assert tool.get_default_config() == UnitsConfig(units="celsius")
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"] == [
        "Agent 'second': Tool 'weather' was configured before; this agent's default configuration for it is not "
        "applied"
    ]


async def test_a_served_agent_applies_the_tool_configs_of_each_request():
    agent, tool, model = make_agent([weather_turn("Oslo"), weather_turn("Rome")],
                                    tool_configs={"weather": {"units": "celsius"}})
    server = A2AServer(agent, name="Forecaster").start()
    try:
        async with httpx.AsyncClient(timeout=scaled(30)) as http:
            client = A2AClient(httpx_client=http, agent_card=server.card)
            for text, metadata in [("Oslo?", {"tool_configs": {"weather": {"units": "fahrenheit"}}}), ("Rome?", None)]:
                message = Message(role=Role.user, parts=[Part(root=TextPart(text=text))], messageId=str(uuid.uuid4()))
                response = await client.send_message(SendMessageRequest(
                    id=str(uuid.uuid4()), params=MessageSendParams(message=message, metadata=metadata)))
                assert response.root.result.status.state == "completed"
    finally:
        server.stop()

    assert tool_outputs(model) == ["Oslo: 20 fahrenheit (0 decimals)", "Rome: 20 celsius (0 decimals)"]


@pytest.mark.parametrize("secret_place", ["default", "request"])
async def test_configuration_values_stay_out_of_the_log(caplog, secret_place):
    caplog.set_level("DEBUG")
    bad = {"units": ["not", "a", "text"], "precision": "sk-secret-value"}
    if secret_place == "default":
        make_agent([], tool_configs={"weather": bad})
    else:
        agent, _, _ = make_agent([weather_turn("Oslo")])
        await agent.arun("Oslo?", metadata={"tool_configs": {"weather": bad}})

    messages = [r.getMessage() for r in caplog.records]
    assert any("2 validation errors for UnitsConfig: units [type=string_type]; precision [type=int_parsing]" in m
               for m in messages), messages
    assert not any("sk-secret-value" in m for m in messages)
