"""The example tools package: its aliases name the tools' own objects, in its public list's order."""

import vesk_agents.examples.tools as package
from vesk_agents.examples.tools import adk_weather_tool, langchain_weather_tool


def test_aliases_are_the_tools_themselves():
    assert package.__doc__ == "Tools for the examples."
    assert package.weather_tool_adk is adk_weather_tool.get_weather
    assert package.weather_tool_langchain is langchain_weather_tool.weather_tool
