import subprocess
import sys
import textwrap
import warnings

import httpx
import pydantic
import pytest
from a2a.types import AgentCapabilities, AgentCard

import vesk_agents.agent.types as agent_types
from vesk_agents.agent.types import (
    A2AClientConfig,
    AgentConfig,
    BaseAgentConfig,
    CredentialType,
    HttpxClientOptions,
    StreamMode,
)
from vesk_core.utils.retry import RetryConfig

from bounds import scaled

AGENT_CONFIG_FIELDS = [
    "tools",
    "default_hyperparameters",
    "lm_name",
    "lm_hyperparameters",
    "lm_provider",
    "lm_base_url",
    "lm_api_key",
    "lm_credentials",
    "lm_retry_config",
]


def card(name: str) -> AgentCard:
    return AgentCard(
        name=name,
        description="d",
        url="http://127.0.0.1:1/",
        version="1.0",
        capabilities=AgentCapabilities(),
        defaultInputModes=["text"],
        defaultOutputModes=["text"],
        skills=[],
    )


def test_module_documentation():
    assert agent_types.__doc__ == "Types for A2A client configuration."


@pytest.mark.parametrize(
    "enum_class, members, doc",
    [
        (
            CredentialType,
            {"API_KEY": "api_key", "FILE": "file", "DICT": "dict"},
            "Credential type enumeration for type safety and better developer experience.",
        ),
        (StreamMode, {"VALUES": "values", "CUSTOM": "custom"}, "LangGraph stream modes for astream operations."),
    ],
)
def test_string_enumerations(enum_class, members, doc):
    assert {m.name: m.value for m in enum_class} == members
    assert list(enum_class.__members__) == list(members)
    assert enum_class.__doc__ == doc
    for name, value in members.items():
        member = enum_class[name]
        assert isinstance(member, str)
        assert member == value
        assert f"{member}" == value and str(member) == value
        assert enum_class(value) is member


def test_credential_and_stream_mode_members_equal_their_texts():
    assert CredentialType.DICT == "dict"
    assert StreamMode.CUSTOM == "custom"
    assert "custom" in {StreamMode.CUSTOM: 1}


@pytest.mark.parametrize(
    "model, doc",
    [
        (HttpxClientOptions, "Options for the HTTP client."),
        (A2AClientConfig, "Configuration for A2A client."),
        (BaseAgentConfig, "Base configuration for agent implementations."),
        (AgentConfig, "Configuration for agent implementations with language model settings."),
    ],
)
def test_model_documentation(model, doc):
    assert model.__doc__ == doc
    assert issubclass(model, pydantic.BaseModel)


@pytest.mark.parametrize(
    "model, field, description",
    [
        (HttpxClientOptions, "timeout", "The timeout for the HTTP client."),
        (A2AClientConfig, "discovery_urls", "A list of base URLs to discover agents from using .well-known/agent.json."),
        (A2AClientConfig, "httpx_client_options", "Options for the HTTP client."),
        (BaseAgentConfig, "tools", "List of tools available to the agent."),
        (BaseAgentConfig, "default_hyperparameters", "Default hyperparameters for the language model."),
        (AgentConfig, "lm_name", "The name of the language model to use."),
        (AgentConfig, "lm_hyperparameters", "Hyperparameters for the language model."),
        (AgentConfig, "lm_provider", "The provider of the language model (e.g., 'openai', 'google')."),
        (AgentConfig, "lm_base_url", "The base URL for the language model API."),
        (
            AgentConfig,
            "lm_api_key",
            "The API key for the language model service (deprecated in favor of lm_credentials).",
        ),
        (AgentConfig, "lm_retry_config", "Retry configuration for the language model."),
    ],
)
def test_field_documentation(model, field, description):
    assert model.model_fields[field].description == description


def test_documentation_of_known_agents_and_credentials():
    known = A2AClientConfig.model_fields["known_agents"].description
    assert known.startswith("A dictionary of known agents, keyed by AgentCard.name,")
    credentials = AgentConfig.model_fields["lm_credentials"].description
    assert credentials.startswith("Enhanced credentials field supporting multiple formats with automatic type detection:")
    assert "Same behavior, auto-detected" in credentials


def test_extra_configuration_uses_the_configuration_dictionary():
    for model in (HttpxClientOptions, BaseAgentConfig):
        assert model.model_config["extra"] == "allow"
        assert "Config" not in vars(model)
    for model in (A2AClientConfig, AgentConfig):
        assert model.model_config == model.__mro__[1].model_config
        assert "Config" not in vars(model)
    assert "extra" not in A2AClientConfig.model_config
    assert AgentConfig.model_config["extra"] == "allow"


def test_httpx_options_defaults_and_extras():
    assert HttpxClientOptions().timeout == 30.0
    bare = HttpxClientOptions(timeout=None)
    assert bare.timeout is None
    assert bare.model_dump(exclude_none=True) == {}
    options = HttpxClientOptions(follow_redirects=True)
    assert options.follow_redirects is True
    assert options.model_dump() == {"timeout": 30.0, "follow_redirects": True}
    # The dump without None values is what the discovery client is built with.
    with httpx.Client(**options.model_dump(exclude_none=True)) as client:
        assert client.follow_redirects is True
        assert client.timeout == httpx.Timeout(30.0)


def test_a2a_client_config_defaults():
    config = A2AClientConfig()
    assert config.discovery_urls is None
    assert config.known_agents == {}
    assert isinstance(config.httpx_client_options, HttpxClientOptions)
    assert config.httpx_client_options.timeout == 30.0
    other = A2AClientConfig()
    assert other.known_agents is not config.known_agents
    assert other.httpx_client_options is not config.httpx_client_options
    config.known_agents["x"] = card("x")
    assert other.known_agents == {}


def test_a2a_client_config_drops_undeclared_keywords():
    config = A2AClientConfig(discovery_urls=["http://127.0.0.1:8000"], unknown=1)
    assert not hasattr(config, "unknown")
    assert config.model_dump() == {
        "discovery_urls": ["http://127.0.0.1:8000"],
        "known_agents": {},
        "httpx_client_options": {"timeout": 30.0},
    }
    assert A2AClientConfig(httpx_client_options=None).httpx_client_options is None


def test_a2a_client_config_validates_cards():
    config = A2AClientConfig(known_agents={"a": card("a").model_dump()})
    assert isinstance(config.known_agents["a"], AgentCard)
    with pytest.raises(pydantic.ValidationError):
        A2AClientConfig(known_agents={"a": {"name": "incomplete"}})
    with pytest.raises(pydantic.ValidationError):
        A2AClientConfig(discovery_urls="http://127.0.0.1")


def test_base_agent_config_keeps_extras_after_its_fields():
    config = BaseAgentConfig(temperature=0.2)
    assert config.temperature == 0.2
    assert list(config.model_dump()) == ["tools", "default_hyperparameters", "temperature"]
    config = AgentConfig(lm_name="gpt", top_p=0.9, seed=3)
    assert list(config.model_dump()) == AGENT_CONFIG_FIELDS + ["top_p", "seed"]
    assert (config.top_p, config.seed) == (0.9, 3)


def test_agent_config_fields_in_order_with_defaults():
    assert list(AgentConfig.model_fields) == AGENT_CONFIG_FIELDS
    assert AgentConfig().model_dump() == dict.fromkeys(AGENT_CONFIG_FIELDS)
    assert issubclass(AgentConfig, BaseAgentConfig)


def test_lm_api_key_is_accepted_without_a_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        config = AgentConfig(lm_api_key="sk-test")
    assert config.lm_api_key == "sk-test"


@pytest.mark.parametrize("credentials", ["sk-abc", "/path/to/service.json", {"access_key_id": "a", "secret": "b"}])
def test_lm_credentials_accept_a_string_or_a_dictionary(credentials):
    assert AgentConfig(lm_credentials=credentials).lm_credentials == credentials


@pytest.mark.parametrize("credentials", [["sk-abc"], 12, ("a", "b")])
def test_lm_credentials_reject_other_values(credentials):
    with pytest.raises(pydantic.ValidationError):
        AgentConfig(lm_credentials=credentials)


def test_lm_retry_config_validates_as_retry_config():
    assert AgentConfig(lm_retry_config={"max_retries": 5, "timeout": 240.0}).lm_retry_config == RetryConfig(
        max_retries=5, timeout=240.0
    )
    given = RetryConfig(max_retries=1)
    assert AgentConfig(lm_retry_config=given).lm_retry_config == given
    with pytest.raises(pydantic.ValidationError):
        AgentConfig(lm_retry_config={"max_retries": -1})


def test_fields_are_reassigned_without_validation():
    config = BaseAgentConfig()
    config.tools = "not a list"
    assert config.tools == "not a list"
    agent_config = AgentConfig()
    agent_config.lm_retry_config = 5
    assert agent_config.lm_retry_config == 5


@pytest.mark.parametrize("model", [HttpxClientOptions, A2AClientConfig, BaseAgentConfig, AgentConfig])
def test_models_are_not_frozen_and_reject_wrong_types(model):
    assert not model.model_config.get("frozen", False)
    assert not model.model_config.get("validate_assignment", False)
    assert not model.model_config.get("arbitrary_types_allowed", False)


def test_legacy_config_when_the_configuration_dictionary_cannot_be_imported():
    # A pydantic whose ConfigDict cannot be imported (its older major) gets
    # the legacy inner Config instead, on the same two models.
    script = textwrap.dedent(
        """
        import importlib
        import sys
        import warnings
        import pydantic
        import a2a.types, vesk_core.utils.retry  # the models' collaborators, on today's pydantic
        import vesk_agents.agent  # the package and everything it loads, likewise
        sys.modules.pop("vesk_agents.agent.types", None)
        real_getattr = pydantic.__getattr__
        def no_config_dict(name):
            if name == "ConfigDict":
                raise ImportError("no ConfigDict in this pydantic")
            return real_getattr(name)
        vars(pydantic).pop("ConfigDict", None)
        pydantic.__getattr__ = no_config_dict
        warnings.simplefilter("ignore")
        types = importlib.import_module("vesk_agents.agent.types")  # the module's body runs again
        for model in (types.HttpxClientOptions, types.BaseAgentConfig):
            assert vars(model)["Config"].extra == "allow"
        print(types.HttpxClientOptions.Config.__doc__)
        print(types.BaseAgentConfig.Config.__doc__)
        assert "Config" not in vars(types.A2AClientConfig) and "Config" not in vars(types.AgentConfig)
        print(types.HttpxClientOptions(x=1).model_dump(), types.AgentConfig(y=2).y)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=scaled(120))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Pydantic v1 fallback config for HttpxClientOptions.",
        "Pydantic v1 fallback config for BaseAgentConfig.",
        "{'timeout': 30.0, 'x': 1} 2",
    ]
