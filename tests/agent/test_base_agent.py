"""BaseAgent: class layout, module constants, construction, configuration and provider detection."""

import inspect
import logging

import pytest
from langchain_core.language_models.fake_chat_models import FakeListChatModel
from langchain_openai import ChatOpenAI
from pydantic import ValidationError
from vesk_core.utils.retry import RetryConfig
from vesk_inference.schema import ModelProvider
from vesk_inference.testing import ScriptedLMInvoker

from vesk_agents.a2a.server.google_adk_executor import GoogleADKExecutor
from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor
from vesk_agents.agent import base_agent
from vesk_agents.agent.base_agent import BaseAgent
from vesk_agents.agent.interface import AgentInterface
from vesk_agents.agent.types import AgentConfig, BaseAgentConfig
from vesk_agents.utils.name_preprocessor import GoogleNamePreprocessor, OpenAINamePreprocessor


# ---------------------------------------------------------------- class and module


def test_base_agent_implements_only_add_mcp_server():
    assert BaseAgent.__bases__ == (AgentInterface,)
    assert BaseAgent.__abstractmethods__ == frozenset({"run", "arun", "arun_stream", "register_a2a_agents"})
    with pytest.raises(TypeError, match="Can't instantiate abstract class BaseAgent"):
        BaseAgent(name="a", instruction="i")


def test_operations_in_definition_order():
    names = [
        "__init__",
        "get_name_preprocessor",
        "model_provider",
        "_detect_provider_from_model",
        "_detect_provider_from_string",
        "_detect_provider_from_class",
        "_process_config",
        "_extract_credentials_from_config",
        "_auto_detect_credential_type",
        "_get_credentials",
        "_extract_retry_config",
        "_update_config_with_tools",
        "_finalize_lm_invoker_config",
        "_setup_lm_invoker_param",
        "_process_model_parameter",
        "to_a2a",
        "discover_agents",
        "send_to_agent",
        "asend_to_agent",
        "astream_to_agent",
        "format_agent_description",
        "add_mcp_server",
    ]
    defined = [name for name in vars(BaseAgent) if name == "__init__" or not name.startswith(("__", "_abc"))]
    assert defined == names
    assert isinstance(vars(BaseAgent)["model_provider"], property)
    assert isinstance(vars(BaseAgent)["discover_agents"], classmethod)
    assert isinstance(vars(BaseAgent)["format_agent_description"], staticmethod)
    assert inspect.iscoroutinefunction(BaseAgent.asend_to_agent)
    assert inspect.isasyncgenfunction(BaseAgent.astream_to_agent)


def test_constructor_signature():
    params = inspect.signature(BaseAgent.__init__).parameters
    assert list(params) == [
        "self",
        "name",
        "instruction",
        "description",
        "model",
        "tools",
        "config",
        "tool_configs",
        "kwargs",
    ]
    assert all(params[p].default is None for p in ("description", "model", "tools", "config", "tool_configs"))


def test_module_constants():
    assert list(base_agent.AGENT_EXECUTOR_MAPPING.items()) == [
        ("LangGraphReactAgent", LangGraphA2AExecutor),
        ("LangGraphAgent", LangGraphA2AExecutor),
        ("LangChainAgent", LangGraphA2AExecutor),
        ("GoogleADKAgent", GoogleADKExecutor),
    ]
    retry = base_agent.DEFAULT_RETRY_CONFIG
    assert isinstance(retry, RetryConfig)
    assert (retry.max_retries, retry.timeout) == (5, 240.0)
    assert isinstance(retry.timeout, float)
    assert base_agent.LM_EXCLUDE_FIELDS == {
        "lm_name",
        "lm_hyperparameters",
        "lm_provider",
        "lm_base_url",
        "lm_api_key",
        "lm_credentials",
        "lm_retry_config",
    }
    assert isinstance(base_agent.LM_EXCLUDE_FIELDS, set)
    assert list(base_agent.CUSTOM_PROVIDERS.items()) == [
        ("openai-compatible/", ModelProvider.OPENAI_COMPATIBLE),
        ("azure-openai/", ModelProvider.AZURE_OPENAI),
    ]
    assert base_agent.OUTPUT_ANALYTICS_KEY == "output_analytics"
    assert isinstance(base_agent.logger, logging.Logger)
    assert base_agent.logger.name == "vesk_agents.agent.base_agent"


# ---------------------------------------------------------------- construction


def test_attributes_in_construction_order(make_agent):
    agent = make_agent(description="d")
    assert list(vars(agent)) == [
        "name",
        "instruction",
        "description",
        "lm_invoker",
        "config",
        "model",
        "tools",
        "mcp_config",
        "tool_configs",
        "name_preprocessor",
    ]


def test_no_configuration_and_no_tools(make_agent):
    for tools in (None, []):
        agent = make_agent(tools=tools)
        assert agent.config is None
        assert agent.tools == []
        assert agent.tools is not tools


def test_tools_without_configuration_make_an_agent_config_holding_them(make_agent):
    tools = ["search", "calculator"]
    agent = make_agent(tools=tools)
    assert type(agent.config) is AgentConfig
    assert agent.config.tools == tools
    assert agent.tools is tools
    assert agent.config.model_dump(exclude_none=True) == {"tools": tools}


@pytest.mark.parametrize("own_tools", [None, []])
def test_configuration_object_without_tools_receives_the_passed_tools(own_tools, make_agent):
    tools = ["search"]
    config = BaseAgentConfig(tools=own_tools)
    agent = make_agent(tools=tools, config=config)
    assert agent.config is config
    assert config.tools == tools


def test_configuration_object_with_tools_keeps_them(make_agent):
    config = AgentConfig(tools=["own"])
    agent = make_agent(tools=["passed"], config=config)
    assert agent.config is config
    assert config.tools == ["own"]
    assert agent.tools == ["passed"]


def test_configuration_dictionary_is_copied_into_a_new_agent_config(make_agent):
    given = {"tools": None, "lm_hyperparameters": {"temperature": 0.2}, "team": "blue"}
    snapshot = {key: value for key, value in given.items()}
    agent = make_agent(tools=["passed"], config=given)
    assert given == snapshot
    assert type(agent.config) is AgentConfig
    # A "tools" key, even a null one, blocks the passed tools.
    assert agent.config.tools is None
    assert agent.tools == ["passed"]
    assert agent.config.default_hyperparameters == {"temperature": 0.2}
    assert agent.config.lm_hyperparameters is None
    assert agent.config.team == "blue"


@pytest.mark.parametrize(
    ("given", "default_hyperparameters", "lm_hyperparameters"),
    [
        ({"lm_hyperparameters": {"t": 1}}, {"t": 1}, None),
        ({"lm_hyperparameters": None}, None, None),
        ({"lm_hyperparameters": {"t": 1}, "default_hyperparameters": {"t": 2}}, {"t": 2}, {"t": 1}),
        ({"default_hyperparameters": {"t": 2}}, {"t": 2}, None),
    ],
)
def test_hyperparameters_of_a_configuration_dictionary(given, default_hyperparameters, lm_hyperparameters, make_agent):
    config = make_agent(config=dict(given)).config
    assert config.default_hyperparameters == default_hyperparameters
    assert config.lm_hyperparameters == lm_hyperparameters


def test_configuration_dictionary_without_tools_key_receives_the_passed_tools(make_agent):
    assert make_agent(tools=["t"], config={"team": "blue"}).config.tools == ["t"]


@pytest.mark.parametrize("config", [BaseAgentConfig(tools=["own"]), {"tools": ["own"]}])
def test_tools_only_inside_the_configuration(config, make_agent):
    agent = make_agent(config=config)
    assert agent.config.tools == ["own"]
    assert agent.tools == []


@pytest.mark.parametrize("config", [["tools"], "config", 3])
def test_configuration_of_another_type_is_a_type_error(config, make_agent):
    with pytest.raises(TypeError) as error:
        make_agent(config=config)
    assert str(error.value) == f"Config must be BaseAgentConfig, dict, or None, got {type(config)}"


def test_configuration_dictionary_with_an_invalid_value_raises_the_validation_error(make_agent):
    with pytest.raises(ValidationError):
        make_agent(config={"lm_credentials": ["not", "valid"]})


def test_tool_configs_and_mcp_config_are_owned_by_each_agent(make_agent):
    for tool_configs in (None, {}):
        assert make_agent(tool_configs=tool_configs).tool_configs == {}
    given = {"search": {"limit": 3}}
    assert make_agent(tool_configs=given).tool_configs is given
    first, second = make_agent(), make_agent()
    assert first.mcp_config == {} and first.mcp_config is not second.mcp_config
    assert first.mcp_config is not AgentInterface.mcp_config


def test_extra_keywords_reach_the_interface_and_are_ignored(make_agent):
    agent = make_agent(memory_backend="mem0", agent_id="x")
    assert not hasattr(agent, "memory_backend")


def test_constructor_reaches_the_steps_through_the_instance(echo_agent_class):
    seen = []

    class Traced(echo_agent_class):
        def _process_config(self, config, tools=None):
            seen.append(("config", config, tools))
            return super()._process_config(config, tools)

        def _process_model_parameter(self, agent_name, model, tools, config=None):
            seen.append(("model", agent_name, model, tools))
            return "invoker-stand-in", None

        @property
        def model_provider(self):
            return "openai"

    agent = Traced(name="n", instruction="i", model="m")
    assert seen == [("config", None, None), ("model", "n", "m", [])]
    assert agent.lm_invoker == "invoker-stand-in"
    assert isinstance(agent.name_preprocessor.preprocessor, OpenAINamePreprocessor)


# ---------------------------------------------------------------- provider and name rules


class OpenAIStyleModel:
    pass


class MyVertexAnthropicModel:
    pass


class AnthropicChat:
    pass


class Plain:
    pass


@pytest.mark.parametrize(
    ("model", "provider", "rules"),
    [
        (None, "unknown", GoogleNamePreprocessor),
        (ScriptedLMInvoker(model_id="openai/gpt-4o"), ModelProvider.OPENAI, OpenAINamePreprocessor),
        (ScriptedLMInvoker(model_id="anthropic/claude"), ModelProvider.ANTHROPIC, GoogleNamePreprocessor),
        (ChatOpenAI(model="gpt-4o", api_key="sk-test"), "openai", OpenAINamePreprocessor),
        (OpenAIStyleModel(), "openai", OpenAINamePreprocessor),
        (MyVertexAnthropicModel(), "google", GoogleNamePreprocessor),
        (AnthropicChat(), "anthropic", GoogleNamePreprocessor),
        (FakeListChatModel(responses=["x"]), "unknown", GoogleNamePreprocessor),
        (Plain(), "unknown", GoogleNamePreprocessor),
        (42, "unknown", GoogleNamePreprocessor),
    ],
)
def test_model_provider_and_name_rules(model, provider, rules, make_agent):
    agent = make_agent(model=model)
    assert agent.model_provider == provider
    assert agent.name_preprocessor.provider == provider
    assert isinstance(agent.name_preprocessor.preprocessor, rules)


@pytest.mark.parametrize(
    ("model_str", "provider"),
    [
        ("gemini-2.0-flash", "google"),
        ("GEMINI/pro", "google"),
        ("Google/gemini", "google"),
        ("openai/gpt-4o", "openai"),
        ("OpenAI/GPT-4o", "OpenAI"),
        ("azure-openai/https://x:deploy", "azure-openai"),
        ("/leading", ""),
        ("claude-3", "claude-3"),
        ("", ""),
    ],
)
def test_provider_of_a_model_string(model_str, provider, make_agent):
    agent = make_agent()
    assert agent._detect_provider_from_string(model_str) == provider
    assert agent._detect_provider_from_model(model_str) == provider


@pytest.mark.parametrize(
    ("class_name", "provider"),
    [
        ("ChatOpenAI", "openai"),
        ("AzureOPENAIChat", "openai"),
        ("ChatGoogleGenerativeAI", "google"),
        ("ChatVertexAI", "google"),
        ("VertexAnthropicModel", "google"),
        ("AnthropicVertexModel", "google"),
        ("ChatAnthropic", "anthropic"),
        ("FakeListChatModel", "unknown"),
    ],
)
def test_provider_of_a_model_class_name(class_name, provider, make_agent):
    assert make_agent()._detect_provider_from_class(class_name) == provider


def test_model_provider_follows_the_attributes_while_name_rules_stay(make_agent):
    agent = make_agent(model=ScriptedLMInvoker(model_id="openai/gpt-4o"))
    rules = agent.name_preprocessor
    agent.lm_invoker = None
    assert agent.model_provider == "unknown"
    agent.model = "gemini-pro"
    assert agent.model_provider == "google"
    assert agent.name_preprocessor is rules
    assert isinstance(agent.get_name_preprocessor().preprocessor, GoogleNamePreprocessor)


def test_model_provider_is_readable_before_construction(echo_agent_class):
    assert echo_agent_class.__new__(echo_agent_class).model_provider == "unknown"
