"""ADK weather example tool: its declaration against the same function in Python source,
the city rules, the failure record, its log lines and a real ADK run."""

import inspect
import logging

import pytest
import scripted_adk_models as sam
from google.adk.tools import FunctionTool

from vesk_agents.examples.tools import adk_weather_tool as aw

LOGGER = "vesk_agents.examples.tools.adk_weather_tool"
NOT_FOUND = {"temperature": "Unknown", "conditions": "No data available", "humidity": "Unknown"}
ERROR = {"temperature": "Error", "conditions": "Error retrieving data", "humidity": "Error"}


def get_weather(location: str) -> dict:
    """Gets detailed weather information for a specified location.

    Args:
        location: The name of the city to get weather for.

    Returns:
        A dictionary containing:
            - location: The requested location name
            - weather: A dictionary with temperature, conditions, and humidity
    """


def test_declaration_and_names():
    assert inspect.isfunction(aw.get_weather)
    assert aw.weather_tool is aw.get_weather
    assert aw.get_weather.__doc__ == get_weather.__doc__
    assert inspect.signature(aw.get_weather) == inspect.signature(get_weather)
    assert FunctionTool(aw.get_weather)._get_declaration() == FunctionTool(get_weather)._get_declaration()
    assert aw.logger.name == LOGGER
    assert list(aw.WEATHER_DATA) == ["Jakarta", "Singapore", "Tokyo", "London", "New York", "Sydney"]
    assert aw.WEATHER_DATA["Jakarta"] == {"temperature": "32°C", "conditions": "Partly cloudy with high humidity",
                                          "humidity": "78%"}


@pytest.mark.parametrize(
    "location, city",
    [("tokyo, japan", "Tokyo"), ("NEW YORK", "New York"), ("  new york  ", "New York"), ("Sydney", "Sydney")],
)
def test_found_cities(location, city, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    result = aw.get_weather(location)
    assert result == {"location": city, "weather": aw.WEATHER_DATA[city]}
    assert list(result) == ["location", "weather"]
    assert caplog.records[-1].getMessage() == f"Found weather for {city}: {aw.WEATHER_DATA[city]}"


@pytest.mark.parametrize("location, city", [("newyork", "Newyork"), (", Tokyo", ""), ("", ""), ("  ", "")])
def test_unknown_cities_give_the_not_found_record(location, city, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    result = aw.get_weather(location)
    message = f"Weather data not available for {location}"
    assert result == {"location": city, "weather": NOT_FOUND, "message": message}
    assert list(result) == ["location", "weather", "message"]
    assert (caplog.records[-1].levelname, caplog.records[-1].getMessage()) == ("WARNING", message)
    result["weather"]["humidity"] = "changed"
    assert aw.get_weather(location)["weather"] == NOT_FOUND


def test_a_value_that_is_not_text_gives_the_error_record(caplog):
    result = aw.get_weather(42)
    assert list(result) == ["location", "error", "weather"]
    assert result["location"] == 42 and result["weather"] == ERROR
    assert result["error"] == "Error getting weather for 42: 'int' object has no attribute 'split'"
    assert (caplog.records[-1].levelname, caplog.records[-1].getMessage()) == ("ERROR", result["error"])


async def test_an_adk_agent_given_the_alias_shows_get_weather():
    from vesk_agents.agent import GoogleADKAgent
    from vesk_agents.examples.tools import weather_tool_adk

    sam.clear_scripts()
    script = sam.use_script([sam.call("get_weather", {"location": "London"}), "Light rain in London."])
    agent = GoogleADKAgent(name="weather", instruction="Weather.", model=sam.DEFAULT_MODEL, tools=[weather_tool_adk])
    result = await agent.arun(query="London?")
    assert result["output"] == "Light rain in London."
    assert script.tool_names(0) == ["get_weather"]
    assert script.function_responses()[0].response == {"location": "London", "weather": aw.WEATHER_DATA["London"]}
    sam.clear_scripts()
