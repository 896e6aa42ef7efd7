"""GoogleADKAgent: the module's contents, construction, tool conversion and the native agent tree."""

import logging
import os
import subprocess
import sys
import types

import pytest
from google.adk.agents import LlmAgent
from google.adk.sessions.in_memory_session_service import InMemorySessionService
from google.adk.tools import FunctionTool
from google.adk.tools.base_tool import BaseTool as AdkBaseTool
from google.genai.types import GenerateContentConfig

from vesk_agents.agent import google_adk_agent as module
from vesk_agents.agent.google_adk_agent import GoogleADKAgent

from bounds import scaled

LOGGER = "vesk_agents.agent.google_adk_agent"
MODEL = "gemini-1.5-pro-latest"


def make(name="Helper", instruction="Help the user.", model=MODEL, **kwargs):
    return GoogleADKAgent(name=name, instruction=instruction, model=model, **kwargs)


def add(a: int, b: int) -> int:
    """Add two numbers."""
    return a + b


class EchoTool(AdkBaseTool):
    """An ADK tool of its own class (not a FunctionTool)."""

    def __init__(self, name):
        super().__init__(name=name, description="Echoes.")


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def records_of(caplog, level):
    return [r for r in caplog.records if r.name == LOGGER and r.levelno == level]


# ---------------------------------------------------------------- module contents


def test_module_binds_the_platform_names_it_imports():
    from a2a.types import AgentCard
    from google.adk import Runner
    from google.adk.tools.langchain_tool import LangchainTool
    from langchain.tools import BaseTool as LangchainBaseTool

    from vesk_agents.agent.base_agent import BaseAgent
    from vesk_agents.mcp.client import GoogleADKMCPClient
    from vesk_agents.utils.a2a_connector import A2AConnector

    assert module.Runner is Runner
    assert module.LlmAgent is LlmAgent
    assert module.GoogleADKBaseTool is AdkBaseTool
    assert module.LangchainBaseTool is LangchainBaseTool
    assert module.LangchainTool is LangchainTool
    assert module.AgentCard is AgentCard
    assert module.BaseAgent is BaseAgent
    assert module.GoogleADKMCPClient is GoogleADKMCPClient
    assert module.A2AConnector is A2AConnector
    assert module.logger.name == LOGGER


def test_module_constants():
    assert module.MODEL_TEMPERATURE == 0.2 and type(module.MODEL_TEMPERATURE) is float
    assert isinstance(module.DEFAULT_AUTH_URL, str)
    assert module.DEFAULT_AUTH_URL.startswith("https://example.com/")


def test_module_definitions_come_in_order():
    names = list(vars(module))
    order = ["logger", "MODEL_TEMPERATURE", "DEFAULT_AUTH_URL", "A2AToolInput", "A2ATool", "create_a2a_tool",
             "GoogleADKAgent"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    assert names.index("LoggerManager") < names.index("logger")


def test_class_shape():
    from vesk_agents.agent.base_agent import BaseAgent
    from vesk_agents.agent.interface import AgentInterface

    assert GoogleADKAgent.__mro__[1] is BaseAgent
    assert issubclass(GoogleADKAgent, AgentInterface)
    assert GoogleADKAgent.__module__ == LOGGER
    assert GoogleADKAgent.__annotations__ == {"adk_native_agent": LlmAgent}
    assert "adk_native_agent" not in vars(GoogleADKAgent)
    assert GoogleADKAgent.__doc__


# Every operation of the class in definition order; operations still missing
# from the class (built elsewhere) are left out of the comparison.
OPERATIONS = [
    "__init__", "_process_tool", "_setup_tools", "_load_agent", "_register_mcp_tools",
    "_create_invocation_context", "_prepare_run_environment", "_arun", "run", "_extract_text_from_event",
    "_extract_tool_calls_from_event", "_extract_tool_responses_from_event", "arun", "_process_adk_events",
    "arun_stream", "register_a2a_agents", "add_mcp_server", "arun_a2a_stream", "_handle_auth_event",
    "_handle_tool_calls_event", "_handle_final_response_event", "_handle_text_content_event",
    "_process_adk_event", "_check_event_requires_auth", "_get_oauth_uri_from_credential",
    "_get_auth_uri_from_config", "_extract_auth_url_from_event",
]


def test_operations_are_defined_in_order():
    defined = [name for name in vars(GoogleADKAgent) if name in OPERATIONS]
    assert defined == [name for name in OPERATIONS if name in defined]
    for name in ["__init__", "_process_tool", "_setup_tools", "_load_agent", "_register_mcp_tools",
                 "register_a2a_agents", "add_mcp_server"]:
        assert name in defined


def test_constructor_signature():
    import inspect

    params = inspect.signature(GoogleADKAgent).parameters
    assert list(params) == ["name", "instruction", "model", "tools", "description", "max_iterations", "agents",
                            "kwargs"]
    assert [params[p].default for p in ["tools", "description", "max_iterations", "agents"]] == [None, None, 3, None]
    assert inspect.iscoroutinefunction(GoogleADKAgent._register_mcp_tools)


def test_importing_without_the_agent_development_kit_fails_plainly():
    code = (
        "import sys; sys.modules['google.adk'] = None\n"
        "try:\n"
        "    import vesk_agents.agent.google_adk_agent\n"
        "except ImportError as e:\n"
        "    print('ImportError')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ),
                            timeout=scaled(120))
    assert result.stdout.strip().splitlines()[-1] == "ImportError", result.stderr


# ---------------------------------------------------------------- construction


def test_base_state_after_construction(logs):
    logs.set_level(logging.DEBUG, logger="vesk_agents.agent.base_agent")
    agent = make(config={"lm_name": "ignored"}, tool_configs={"add": {"x": 1}})
    assert agent.instruction == "Help the user."
    assert agent.model == MODEL
    assert agent.lm_invoker is None
    # The name rules are chosen while the base sees no model: those of "unknown" (the Google rules).
    assert agent.name_preprocessor.provider == "unknown"
    assert agent.tool_configs == {"add": {"x": 1}}
    assert agent.config is not None
    assert agent.mcp_config == {}
    assert agent.agents == []
    assert isinstance(agent.session_service, InMemorySessionService)
    assert make().session_service is not agent.session_service
    assert "Agent 'Helper': No model provided" in logs.messages


@pytest.mark.parametrize("given, stored", [(0, 1), (-5, 1), (1, 1), (3, 3), (10, 10), (11, 10), (50, 10)])
def test_max_iterations_is_clamped(given, stored):
    assert make(max_iterations=given).max_iterations == stored


def test_the_google_name_rules_apply_whatever_the_model():
    agent = make(name="my agent", model="gpt-4o")
    assert agent.name_preprocessor.provider == "unknown"
    assert agent.name == "my_agent"


def test_max_iterations_default():
    assert make().max_iterations == 3


@pytest.mark.parametrize("description, stored", [(None, "Help the user."), ("", "Help the user."), ("Adds.", "Adds.")])
def test_description_falls_back_to_the_instruction(description, stored):
    assert make(description=description).description == stored


@pytest.mark.parametrize("name, valid", [("Weather Agent", "Weather_Agent"), ("CoordinatorAgent", "CoordinatorAgent"),
                                         ("1st helper!", "Agent_1st_helper")])
def test_the_name_follows_the_agent_name_rules(name, valid):
    agent = make(name=name)
    assert agent.name == valid
    assert agent.adk_native_agent.name == valid


def test_native_agent_is_built_from_the_agent(logs):
    agent = make(tools=[add])
    native = agent.adk_native_agent
    assert isinstance(native, LlmAgent)
    assert (native.name, native.instruction, native.model) == ("Helper", "Help the user.", MODEL)
    assert native.tools == agent.tools
    assert all(a is b for a, b in zip(native.tools, agent.tools))
    assert native.sub_agents == []
    assert isinstance(native.generate_content_config, GenerateContentConfig)
    assert native.generate_content_config.temperature == 0.2
    # No description reaches ADK.
    assert native.description == ""
    assert not any(m.startswith("Initializing Google ADK agent") for m in logs.messages)


def test_no_tools_gives_an_empty_tool_list():
    agent = make()
    assert agent.tools == []
    assert agent.adk_native_agent.tools == []


# ---------------------------------------------------------------- tools


def test_an_adk_tool_stays_the_same_object_under_a_valid_name():
    tool = EchoTool("echo it!")
    agent = make(tools=[tool])
    assert agent.tools[0] is tool
    assert tool.name == "echo_it"


def test_a_function_tool_is_declared_under_its_valid_name():
    def lookup(city: str) -> str:
        """Look a city up."""
        return city

    lookup.__name__ = "look up"
    tool = FunctionTool(lookup)
    agent = make(tools=[tool])
    assert agent.tools[0] is tool
    assert tool.name == "look_up" and lookup.__name__ == "look_up"
    assert tool._get_declaration().name == "look_up"


def test_a_tool_named_apart_from_its_function_keeps_the_function_name():
    from google.adk.tools.langchain_tool import LangchainTool
    from langchain_core.tools import tool as langchain_tool

    @langchain_tool
    def shout(text: str) -> str:
        """Shout a text."""
        return text.upper()

    wrapped = LangchainTool(shout)
    wrapped.name = "shout it"
    make(tools=[wrapped])
    assert wrapped.name == "shout_it"
    assert wrapped.func.__name__ != "shout_it"
    assert wrapped._get_declaration().name == "shout_it"


def test_a_function_becomes_a_function_tool_and_takes_the_valid_name():
    def lookup(city: str) -> str:
        """Look a city up."""
        return city

    lookup.__name__ = "look up city"
    given = [lookup]
    agent = make(tools=given)
    (tool,) = agent.tools
    assert isinstance(tool, FunctionTool)
    assert tool.func is lookup
    assert tool.name == "look_up_city"
    assert lookup.__name__ == "look_up_city"
    # The caller's list is not the agent's and still holds the function.
    assert given == [lookup] and agent.tools is not given


def test_a_bound_method_with_a_valid_name_is_accepted():
    class Calculator:
        def multiply(self, a: int, b: int) -> int:
            """Multiply two numbers."""
            return a * b

    agent = make(tools=[Calculator().multiply])
    assert agent.tools[0].name == "multiply"


@pytest.mark.parametrize("entry, type_name", [(42, "int"), ("add", "str"), ({"name": "x"}, "dict")])
def test_other_tool_entries_are_refused(entry, type_name, logs):
    with pytest.raises(ValueError) as error:
        make(tools=[add, entry])
    assert str(error.value) == f"Unsupported tool type: {type_name}"
    assert records_of(logs, logging.ERROR) == []


def test_process_tool_and_setup_tools():
    agent = make(tools=[add])
    assert agent._process_tool(agent.tools[0]) is agent.tools[0]
    converted = agent._setup_tools()
    assert converted == agent.tools and converted is not agent.tools
    with pytest.raises(ValueError, match="^Unsupported tool type: float$"):
        agent._process_tool(1.5)


# ---------------------------------------------------------------- sub-agents


def test_sub_agents_become_new_native_sub_agents_in_order(logs):
    weather = make(name="WeatherAgent", instruction="Weather.", model="gemini-2.0-flash", tools=[EchoTool("forecast")])
    math = make(name="MathAgent", instruction="Math.", tools=[add])
    coordinator = make(name="CoordinatorAgent", instruction="Route.", agents=[weather, math])

    subs = coordinator.adk_native_agent.sub_agents
    assert [s.name for s in subs] == ["WeatherAgent", "MathAgent"]
    assert [(s.instruction, s.model) for s in subs] == [("Weather.", "gemini-2.0-flash"), ("Math.", MODEL)]
    assert subs[0].tools == weather._setup_tools() and subs[0].tools[0] is weather.tools[0]
    assert subs[1].tools[0] is math.tools[0]
    for sub, entry in zip(subs, [weather, math]):
        assert sub is not entry.adk_native_agent
        assert sub.generate_content_config.temperature == 0.2
        assert sub.generate_content_config is not coordinator.adk_native_agent.generate_content_config
        assert sub.description == ""
        assert sub.parent_agent is coordinator.adk_native_agent
    assert coordinator.agents == [weather, math]
    assert (
        f"Initializing Google ADK agent with 0 tools and 2 sub-agents using model {MODEL}" in logs.messages
    )


def test_the_tree_has_two_levels():
    leaf = make(name="Leaf")
    middle = make(name="Middle", agents=[leaf])
    top = make(name="Top", agents=[middle])
    (sub,) = top.adk_native_agent.sub_agents
    assert sub.name == "Middle" and sub.sub_agents == []


def test_sub_agent_names_pass_this_agents_rules():
    other = types.SimpleNamespace(name="weather helper", instruction="Weather.", model=MODEL)
    (sub,) = make(agents=[other]).adk_native_agent.sub_agents
    assert sub.name == "weather_helper"
    # An agent of another kind has no _setup_tools: its native sub-agent has no tools.
    assert sub.tools == []


def test_a_sub_agent_without_a_name_fails_construction(logs):
    nameless = types.SimpleNamespace(instruction="Weather.", model=MODEL)
    with pytest.raises(ValueError) as error:
        make(agents=[nameless])
    assert isinstance(error.value.__cause__, AttributeError)
    assert str(error.value) == f"Failed to initialize ADK agent: {error.value.__cause__}"
    (record,) = records_of(logs, logging.ERROR)
    assert record.getMessage() == str(error.value)
    assert record.exc_info and record.exc_info[1] is error.value.__cause__


@pytest.mark.parametrize("kwargs", [{"model": 42}, {"agents": [types.SimpleNamespace(name="user", instruction="",
                                                                                      model=MODEL)]}])
def test_errors_that_adk_raises_fail_construction(kwargs, logs):
    with pytest.raises(ValueError) as error:
        make(**kwargs)
    assert str(error.value).startswith("Failed to initialize ADK agent: ")
    assert error.value.__cause__ is not None
    assert len(records_of(logs, logging.ERROR)) == 1


def test_every_load_builds_new_objects_over_the_same_tools():
    agent = make(tools=[add], agents=[make(name="Sub")])
    first = agent.adk_native_agent
    agent._load_agent()
    second = agent.adk_native_agent
    assert second is not first
    assert second.sub_agents[0] is not first.sub_agents[0]
    assert second.generate_content_config is not first.generate_content_config
    assert second.tools[0] is first.tools[0] is agent.tools[0]


def test_a_failed_load_keeps_the_previous_native_agent():
    agent = make()
    before = agent.adk_native_agent
    agent.agents.append(types.SimpleNamespace(instruction="no name", model=MODEL))
    with pytest.raises(ValueError, match="^Failed to initialize ADK agent: "):
        agent._load_agent()
    assert agent.adk_native_agent is before


def test_interruptions_pass_through_the_load(logs):
    class Interrupting:
        instruction = "i"
        model = MODEL

        @property
        def name(self):
            raise KeyboardInterrupt

    agent = make()
    agent.agents.append(Interrupting())
    with pytest.raises(KeyboardInterrupt):
        agent._load_agent()
    assert records_of(logs, logging.ERROR) == []
