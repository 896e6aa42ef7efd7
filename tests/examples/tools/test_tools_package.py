"""The example tools package: its aliases name the tools' own objects, in its public list's order."""

import importlib
import subprocess
import sys

import vesk_agents.examples.tools as package


def module(name):
    return importlib.import_module(f"vesk_agents.examples.tools.{name}")


def test_aliases_are_the_tools_themselves():
    assert package.__doc__ == "Tools for the examples."
    assert package.__all__ == [
        "weather_tool_langchain", "weather_tool_adk", "time_tool", "google_serper_tool", "langgraph_streaming_tool"]
    assert package.weather_tool_adk is module("adk_weather_tool").get_weather
    assert package.weather_tool_langchain is module("langchain_weather_tool").weather_tool
    assert package.time_tool is module("time_tool").TimeTool
    assert package.google_serper_tool is module("serper_tool").MockGoogleSerperTool
    assert package.langgraph_streaming_tool is module("langgraph_streaming_tool").LangGraphStreamingTool
    from vesk_agents.examples.tools import time_tool

    assert isinstance(time_tool, type) and time_tool().name == "time_tool"


def test_loading_one_tool_module_loads_the_package_and_the_agent():
    code = (
        "import sys, vesk_agents.examples.tools.adk_arithmetic_tools\n"
        "loaded = [m for m in sys.modules if m.startswith('vesk_agents.examples.tools.')]\n"
        "print(loaded)\n"
        "print('vesk_agents.agent.langgraph_react_agent' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.splitlines()
    order = [m.rsplit(".", 1)[1] for m in eval(out[0])]
    assert order[:2] == ["adk_weather_tool", "langchain_weather_tool"]
    assert order.index("langgraph_streaming_tool") < order.index("serper_tool")
    assert order[-1] == "adk_arithmetic_tools" and out[1] == "True"
