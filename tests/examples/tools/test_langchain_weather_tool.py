"""LangChain weather example tool: the tool and its argument schema against Python
source, the city rules and log lines, and a ReAct run."""

import logging

import pytest
from langchain_core.tools import BaseTool, tool
from pydantic import BaseModel, ValidationError
from scripted_models import ScriptedChatModel, tool_call_message

from vesk_agents.examples.tools import langchain_weather_tool as lw

LOGGER = "vesk_agents.examples.tools.langchain_weather_tool"


class WeatherToolInputSchema(BaseModel):
    """Schema for weather tool input."""

    city: str


@tool(args_schema=WeatherToolInputSchema)
def weather_tool(city: str) -> str:
    """Gets the weather for a specified city.

    Args:
        city: The name of the city to get weather for.

    Returns:
        A string describing the weather conditions.
    """


def test_the_tool_matches_python_source():
    ours = lw.weather_tool
    assert isinstance(ours, BaseTool) and ours.args_schema is lw.WeatherToolInputSchema
    assert (ours.name, ours.description) == (weather_tool.name, weather_tool.description)
    assert lw.WeatherToolInputSchema.__doc__ == "Schema for weather tool input."
    assert ours.args_schema.model_json_schema() == weather_tool.args_schema.model_json_schema()
    assert ours.tool_call_schema.model_json_schema() == weather_tool.tool_call_schema.model_json_schema()
    assert not hasattr(lw, "weather_data")
    assert lw.logger.name == LOGGER


@pytest.mark.parametrize(
    "city, city_name, text",
    [(" jakarta ", "Jakarta", "32°C, Partly cloudy with high humidity"), ("NEW york", "New York", "22°C, Sunny")],
)
def test_listed_cities(city, city_name, text, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert lw.weather_tool.invoke({"city": city}) == text
    assert caplog.records[-1].getMessage() == f"Found weather for {city_name}: {text}"


@pytest.mark.parametrize("city", ["Sydney", "tokyo, japan"])
def test_unlisted_cities_give_the_warning_text(city, caplog):
    assert lw.weather_tool.invoke({"city": city}) == f"Weather data not available for {city}"
    assert (caplog.records[-1].levelname, caplog.records[-1].getMessage()) == (
        "WARNING", f"Weather data not available for {city}")


def test_arguments_are_validated_against_the_schema():
    with pytest.raises(ValidationError):
        lw.weather_tool.invoke({"town": "London"})


async def test_a_react_agent_runs_the_tool():
    from vesk_agents.agent import LangChainAgent

    model = ScriptedChatModel(responses=[tool_call_message(("weather_tool", {"city": "london"})), "Rainy."])
    agent = LangChainAgent(name="weather", instruction="Weather.", model=model, tools=[lw.weather_tool])
    result = await agent.arun(query="London?")
    tool_messages = [m for m in result["full_final_state"]["messages"] if m.type == "tool"]
    assert [m.content for m in tool_messages] == ["18°C, Light rain"]
