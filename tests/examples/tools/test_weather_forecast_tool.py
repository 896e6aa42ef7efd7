"""Forecast example operation: FastMCP's declaration of it against Python source (the
Literal weekday included), served by a real FastMCP server, and its key rules."""

import inspect
from typing import Literal

import pytest
from mcp.server.fastmcp import FastMCP
from mcp.shared.memory import create_connected_server_and_client_session

from vesk_agents.examples.tools import weather_forecast_tool as wf

DayOfWeek = Literal["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"]


def get_weather_forecast(day: DayOfWeek) -> str:
    """Get the weather forecast for a specific day of the week.

    Args:
        day: The day of the week (monday, tuesday, wednesday, etc.)

    Returns:
        str: A weather forecast message including conditions and temperature.
    """


def tool_declaration(fn, name=None):
    server = FastMCP("Weather_Forecast")
    server.add_tool(fn, name=name)
    return server._tool_manager.list_tools()[0]


def test_fastmcp_declares_it_as_from_python_source():
    assert inspect.isfunction(wf.get_weather_forecast)
    assert wf.DayOfWeek == DayOfWeek
    assert inspect.signature(wf.get_weather_forecast) == inspect.signature(get_weather_forecast)
    ours, source = tool_declaration(wf.get_weather_forecast), tool_declaration(get_weather_forecast)
    assert (ours.name, ours.description, ours.parameters, ours.output_schema) == (
        source.name, source.description, source.parameters, source.output_schema)
    assert ours.parameters["properties"]["day"]["enum"] == list(wf.DAILY_WEATHER)


async def test_a_fastmcp_server_serves_it_under_another_name():
    server = FastMCP("Weather_Forecast")
    server.add_tool(wf.get_weather_forecast, name="get weather forecast")
    async with create_connected_server_and_client_session(server._mcp_server) as session:
        listed = (await session.list_tools()).tools
        assert [t.name for t in listed] == ["get weather forecast"]
        result = await session.call_tool("get weather forecast", {"day": "friday"})
        assert result.content[0].text == "Weather forecast for Friday: Windy with temperatures between 19°C and 24°C"
        refused = await session.call_tool("get weather forecast", {"day": "Friday"})
        assert refused.isError


@pytest.mark.parametrize(
    "day, text",
    [("monday", "Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C"),
     ("tuesday", "Weather forecast for Tuesday: Partly cloudy with temperatures between 25°C and 28°C"),
     ("sunday", "Weather forecast for Sunday: Partly cloudy with temperatures between 24°C and 27°C")],
)
def test_forecasts(day, text):
    assert wf.get_weather_forecast(day) == text


@pytest.mark.parametrize("day", ["Monday", "monday ", "someday"])
def test_other_days_raise_a_key_error_naming_the_day(day):
    with pytest.raises(KeyError) as caught:
        wf.get_weather_forecast(day)
    assert caught.value.args == (day,)
