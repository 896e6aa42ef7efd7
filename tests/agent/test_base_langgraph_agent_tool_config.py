"""BaseLangGraphAgent: per-tool configuration injection at tool acceptance, with the real injector."""

import pathlib
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from langchain_core.tools import BaseTool  # noqa: E402
from langgraph_agents import ChatGraphAgent, make_tool  # noqa: E402
from pydantic import BaseModel  # noqa: E402
from scripted_models import ScriptedChatModel, ScriptedOpenAIChatModel  # noqa: E402

from vesk_agents.agent import base_langgraph_agent as bla  # noqa: E402

LOGGER = bla.logger.name


class WeatherConfig(BaseModel):
    units: str = "metric"
    api_key: str = "none"


class StrictConfig(BaseModel):
    region: str


class WeatherTool(BaseTool):
    name: str = "weather"
    description: str = "Tells the weather."
    tool_config_schema: type[BaseModel] | None = WeatherConfig

    def _run(self, city: str = "") -> str:
        return "sunny"


@pytest.fixture(autouse=True)
def injector(monkeypatch):
    calls = []

    def recording(tool, config_schema):
        calls.append((tool, config_schema))
        real(tool, config_schema)

    real = bla.inject_config_methods_into_tool

    monkeypatch.setattr(bla, "inject_config_methods_into_tool", recording)
    return calls


@pytest.fixture
def records(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    return lambda level: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


def make(tools, tool_configs=None, name="helper", model=None):
    return ChatGraphAgent(
        name=name,
        instruction="Help.",
        model=model or ScriptedChatModel(),
        tools=tools,
        tool_configs=tool_configs,
    )


def test_tool_without_schema_value_is_left_alone(injector, records):
    tool = WeatherTool(tool_config_schema=None)
    make([tool], tool_configs={"weather": {"units": "imperial"}})
    assert injector == []
    assert not hasattr(tool, "_config_schema")
    assert records("WARNING") == []


def test_plain_tool_is_left_alone(injector):
    make([make_tool("plain")], tool_configs={"plain": {"units": "x"}})
    assert injector == []


def test_dictionary_default_is_validated_and_stored_after_equipping(injector, records):
    tool = WeatherTool()
    make([tool], tool_configs={"weather": {"units": "imperial"}})
    assert injector == [(tool, WeatherConfig)]
    assert tool.get_default_config() == WeatherConfig(units="imperial")
    assert records("INFO")[:2] == [
        "Agent 'helper': Auto-injected config capabilities into tool 'weather'",
        "Agent 'helper': Configured tool 'weather' with agent defaults",
    ]


def test_schema_instance_default_is_stored_unchanged():
    default = WeatherConfig(units="kelvin")
    tool = WeatherTool()
    make([tool], tool_configs={"weather": default})
    assert tool.get_default_config() is default


@pytest.mark.parametrize("entry", ["imperial", ["imperial"]], ids=["string", "list"])
def test_default_of_another_type_is_a_warning_and_the_tool_stays_equipped(entry, records):
    tool = WeatherTool()
    agent = make([tool], tool_configs={"weather": entry})
    assert agent.regular_tools == [tool]
    assert tool.get_default_config() is None
    assert records("WARNING") == [
        "Agent 'helper': Failed to configure tool 'weather': Config must be an instance of WeatherConfig or dict, "
        f"got {type(entry).__name__}"
    ]


def test_empty_dictionary_is_validated_like_any_other():
    lenient, strict = WeatherTool(), WeatherTool(name="strict", tool_config_schema=StrictConfig)
    make([lenient, strict], tool_configs={"weather": {}, "strict": {}})
    assert lenient.get_default_config() == WeatherConfig()
    assert strict.get_default_config() is None


def test_rejected_dictionary_warns_with_the_validation_errors_but_not_the_values(records):
    make([WeatherTool(name="strict", tool_config_schema=StrictConfig)],
         tool_configs={"strict": {"region": 7, "api_key": "sk-secret-value"}})
    assert records("WARNING") == [
        "Agent 'helper': Failed to configure tool 'strict': 1 validation error for StrictConfig: region "
        "[type=string_type]"
    ]


def test_default_is_looked_up_under_the_name_the_tool_was_made_with():
    tool = WeatherTool(name="get weather")
    make([tool], tool_configs={"get_weather": {"units": "imperial"}}, model=ScriptedOpenAIChatModel())
    assert tool.name == "get_weather"
    assert tool.get_default_config() is None


def test_configurable_tool_without_an_entry_logs_only_the_equipping(records):
    tool = WeatherTool()
    make([tool])
    assert hasattr(tool, "_config_schema") and tool.get_default_config() is None
    assert [m for m in records("INFO") if "tool 'weather'" in m] == [
        "Agent 'helper': Auto-injected config capabilities into tool 'weather'"
    ]


def test_tool_passed_again_keeps_its_configuration(injector, records):
    tool = WeatherTool()
    agent = make([tool], tool_configs={"weather": {"units": "imperial"}})
    agent.tool_configs = {"weather": {"units": "kelvin"}}
    agent.update_regular_tools([tool])
    assert len(injector) == 1
    assert tool.get_default_config() == WeatherConfig(units="imperial")
    assert records("WARNING") == [
        "Agent 'helper': Tool 'weather' was configured before; this agent's default configuration for it is not "
        "applied"
    ]


def test_tool_given_to_a_second_agent_keeps_the_first_agents_default(injector, records):
    tool = WeatherTool()
    make([tool], tool_configs={"weather": {"units": "imperial"}}, name="first")
    second = make([tool], tool_configs={"weather": {"units": "kelvin"}}, name="second")
    assert second.regular_tools == [tool]
    assert len(injector) == 1
    assert tool.get_default_config() == WeatherConfig(units="imperial")
    assert records("WARNING") == [
        "Agent 'second': Tool 'weather' was configured before; this agent's default configuration for it is not "
        "applied"
    ]


def test_second_agent_without_a_default_for_the_tool_says_nothing(records):
    tool = WeatherTool()
    make([tool], tool_configs={"weather": {"units": "imperial"}}, name="first")
    make([tool], name="second")
    assert records("WARNING") == []


def test_failed_equipping_is_a_warning_and_the_default_is_still_attempted(monkeypatch, records):
    def failing(tool, config_schema):
        raise RuntimeError("cannot equip")

    monkeypatch.setattr(bla, "inject_config_methods_into_tool", failing)
    tool = WeatherTool()
    agent = make([tool], tool_configs={"weather": {"units": "imperial"}})
    assert agent.regular_tools == [tool]
    assert records("WARNING") == [
        "Agent 'helper': Failed to auto-inject config into tool 'weather': cannot equip",
        "Agent 'helper': Failed to configure tool 'weather': 'WeatherTool' object has no attribute 'set_tool_config'",
    ]


def test_failing_attribute_probe_propagates():
    class Probing(WeatherTool):
        def __getattr__(self, name):
            if name == "_config_schema":
                raise LookupError("registry offline")
            return super().__getattr__(name)

    with pytest.raises(LookupError, match="registry offline"):
        make([Probing()])


@pytest.mark.parametrize("tool_configs", [None, {}, {"other": {"units": "x"}}])
def test_no_entry_for_the_tool_gives_no_default(tool_configs):
    agent = make([], tool_configs=tool_configs)
    assert agent._get_agent_config_for_tool("weather") is None


def test_config_lookup_returns_the_stored_value_itself():
    entry = {"units": "imperial"}
    agent = make([], tool_configs={"weather": entry})
    assert agent._get_agent_config_for_tool("weather") is entry
    agent.tool_configs = ["weather"]
    assert agent._get_agent_config_for_tool("weather") is None


def test_configuration_values_never_reach_the_log(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    make([WeatherTool()], tool_configs={"weather": {"api_key": "sk-secret-value"}})
    assert all("sk-secret-value" not in r.getMessage() for r in caplog.records)

