"""BaseAgent: the model step, credentials, retry settings and the invoker configuration."""

import inspect
import logging
import warnings

import pytest
from langchain_core.language_models.fake_chat_models import FakeListChatModel
from langchain_core.tools import tool
from vesk_core.utils.retry import RetryConfig
from vesk_inference.lm_invoker import OpenAILMInvoker
from vesk_inference.schema import ModelId, ModelProvider
from vesk_inference.testing import ScriptedLMInvoker

from vesk_agents.agent import base_agent
from vesk_agents.agent.types import AgentConfig, BaseAgentConfig, CredentialType

DEPRECATION = (
    "The lm_api_key is deprecated as of version 0.5.0. Use lm_credentials instead which supports "
    "auto-detection of API keys, file paths, and dictionary credentials."
)
ENV_KEYS = ("OPENAI_API_KEY", "OPENAI_COMPATIBLE_API_KEY", "AZURE_OPENAI_API_KEY", "ANTHROPIC_API_KEY")
ENDPOINT = "http://127.0.0.1:9/v1"


@tool
def lookup(city: str) -> str:
    """Look a city up."""
    return city


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    for key in ENV_KEYS:
        monkeypatch.delenv(key, raising=False)


@pytest.fixture
def builder(monkeypatch):
    """Records what reaches the invoker builder and answers with a scripted invoker."""
    calls = []

    def build_lm_invoker(*, model_id, credentials, config):
        calls.append({"model_id": model_id, "credentials": credentials, "config": config})
        return ScriptedLMInvoker(model_id=model_id if isinstance(model_id, ModelId) else "openai/scripted")

    monkeypatch.setattr(base_agent, "build_lm_invoker", build_lm_invoker)
    return calls


# ---------------------------------------------------------------- what each kind of model gives


def test_invoker_is_used_unchanged_without_reading_credentials(builder, monkeypatch, caplog, make_agent):
    caplog.set_level(logging.DEBUG, logger="vesk_agents.agent.base_agent")
    monkeypatch.setattr(base_agent.CredentialsManager, "get_credentials", pytest.fail)
    invoker = ScriptedLMInvoker()
    agent = make_agent(name="alpha", model=invoker, config=AgentConfig(lm_api_key="never-read"))
    assert agent.lm_invoker is invoker and agent.model is None
    assert builder == []
    assert "Agent 'alpha': Using provided LM Invoker: ScriptedLMInvoker" in caplog.messages


@pytest.mark.parametrize(
    ("model", "message"),
    [
        (FakeListChatModel(responses=["x"]), "Agent 'alpha': Using provided LangChain model: FakeListChatModel"),
        (None, "Agent 'alpha': No model provided"),
        (42, "Agent 'alpha': Using provided model of type: <class 'int'>"),
        (ValueError("x"), "Agent 'alpha': Using provided model of type: <class 'ValueError'>"),
    ],
)
def test_other_models_are_kept_as_the_model_object(builder, caplog, model, message, make_agent):
    caplog.set_level(logging.DEBUG, logger="vesk_agents.agent.base_agent")
    agent = make_agent(name="alpha", model=model)
    assert agent.lm_invoker is None
    assert agent.model is model
    assert builder == []
    assert message in caplog.messages


def test_model_string_reaches_the_builder_unchanged(builder, monkeypatch, caplog, make_agent):
    caplog.set_level(logging.INFO, logger="vesk_agents.agent.base_agent")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env")
    agent = make_agent(name="alpha", model="openai/gpt-4o")
    [call] = builder
    assert call["model_id"] == "openai/gpt-4o"
    assert call["credentials"] == "sk-env"
    assert call["config"] == {"retry_config": base_agent.DEFAULT_RETRY_CONFIG, "output_analytics": True}
    assert call["config"]["retry_config"] is base_agent.DEFAULT_RETRY_CONFIG
    assert isinstance(agent.lm_invoker, ScriptedLMInvoker) and agent.model is None
    assert "Agent 'alpha': Building LM Invoker from model identifier: openai/gpt-4o" in caplog.messages


def test_model_id_object_reaches_the_builder_unchanged(builder, make_agent):
    model_id = ModelId(provider=ModelProvider.OPENAI_COMPATIBLE, name="m", path=ENDPOINT)
    make_agent(model=model_id)
    assert builder[0]["model_id"] is model_id


def test_real_builder_makes_an_invoker_with_the_agent_settings(make_agent):
    agent = make_agent(model="openai/gpt-4o", tools=[lookup], config=AgentConfig(lm_credentials="sk-test"))
    invoker = agent.lm_invoker
    assert isinstance(invoker, OpenAILMInvoker)
    assert invoker.model_id == ModelId(provider=ModelProvider.OPENAI, name="gpt-4o")
    assert invoker.retry_config is base_agent.DEFAULT_RETRY_CONFIG
    assert invoker.tools == [lookup]
    assert agent.model_provider == "openai"


# ---------------------------------------------------------------- credentials


def credentials_file(tmp_path):
    path = tmp_path / "service-account.json"
    path.write_text("{}")
    return str(path)


@pytest.mark.parametrize(
    ("config", "environment", "expected", "warns"),
    [
        (None, None, None, False),
        (None, "sk-env", "sk-env", False),
        (AgentConfig(lm_credentials="sk-cred"), "sk-env", "sk-cred", False),
        (AgentConfig(lm_credentials=""), "sk-env", "sk-env", False),
        (AgentConfig(lm_credentials={}), "sk-env", "sk-env", False),
        (AgentConfig(lm_api_key="sk-old"), "sk-env", "sk-old", True),
        (AgentConfig(lm_credentials="sk-cred", lm_api_key="sk-old"), "sk-env", "sk-cred", False),
        (AgentConfig(lm_api_key=""), "sk-env", "sk-env", False),
        (BaseAgentConfig(lm_credentials="sk-extra"), None, "sk-extra", False),
        (BaseAgentConfig(lm_api_key="sk-extra-old"), None, "sk-extra-old", True),
        (AgentConfig(), None, None, False),
    ],
)
def test_credential_precedence(builder, monkeypatch, config, environment, expected, warns, make_agent):
    if environment is not None:
        monkeypatch.setenv("OPENAI_API_KEY", environment)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        make_agent(model="openai/gpt-4o", config=config)
    assert builder[0]["credentials"] == expected
    deprecations = [w for w in caught if issubclass(w.category, DeprecationWarning)]
    assert [str(w.message) for w in deprecations] == ([DEPRECATION] if warns else [])


def test_mapping_credentials_reach_the_builder_as_the_same_object(builder, make_agent):
    config = AgentConfig(lm_credentials={"api_key": "k"})
    make_agent(model="openai/gpt-4o", config=config)
    assert builder[0]["credentials"] is config.lm_credentials


def test_credentials_file_path_reaches_the_builder_as_the_string(builder, tmp_path, make_agent):
    path = credentials_file(tmp_path)
    make_agent(model="openai/gpt-4o", config=AgentConfig(lm_credentials=path))
    assert builder[0]["credentials"] == path


def test_deprecation_warning_points_at_the_line_that_built_the_agent(builder, echo_agent_class):
    config = AgentConfig(lm_api_key="sk-old")
    with pytest.warns(DeprecationWarning) as record:
        line = inspect.currentframe().f_lineno + 1
        echo_agent_class(name="a", instruction="i", model="openai/gpt-4o", config=config)
    [warning] = record
    assert str(warning.message) == DEPRECATION
    assert (warning.filename, warning.lineno) == (__file__, line)


@pytest.mark.parametrize(
    ("credentials", "kind"),
    [
        ({"aws_access_key_id": "a"}, CredentialType.DICT),
        ("sk-abc", CredentialType.API_KEY),
        ("", CredentialType.API_KEY),
        ("   ", CredentialType.API_KEY),
        ("/no/such/credentials.json", CredentialType.API_KEY),
        ("nul\0inside", CredentialType.API_KEY),
        ("x" * 5000, CredentialType.API_KEY),
    ],
)
def test_credential_kind_detection(credentials, kind, make_agent):
    assert make_agent()._auto_detect_credential_type(credentials) == (kind, credentials)


def test_existing_files_and_directories_are_credential_files(tmp_path, monkeypatch, make_agent):
    agent = make_agent()
    path = credentials_file(tmp_path)
    assert agent._auto_detect_credential_type(path) == (CredentialType.FILE, path)
    assert agent._auto_detect_credential_type(str(tmp_path)) == (CredentialType.FILE, str(tmp_path))
    monkeypatch.chdir(tmp_path)
    assert agent._auto_detect_credential_type("service-account.json")[0] == CredentialType.FILE
    # No home-directory expansion: "~" names a file in the working directory.
    assert agent._auto_detect_credential_type("~") == (CredentialType.API_KEY, "~")


def test_other_credential_values_become_api_key_text(make_agent):
    assert make_agent()._auto_detect_credential_type(12345) == (CredentialType.API_KEY, "12345")


def test_credentials_from_configuration_without_one(make_agent):
    assert make_agent()._extract_credentials_from_config(None) == (CredentialType.API_KEY, None)


# ---------------------------------------------------------------- custom providers


@pytest.mark.parametrize("prefix", ["openai-compatible/", "azure-openai/"])
@pytest.mark.parametrize("config", [None, BaseAgentConfig(lm_base_url=ENDPOINT)])
def test_custom_prefix_requires_an_agent_config(builder, prefix, config, make_agent):
    model = prefix + "gpt"
    with pytest.raises(RuntimeError) as error:
        make_agent(model=model, config=config)
    reason = f"AgentConfig is required for model '{model}'"
    assert str(error.value) == f"Failed to build LM Invoker from model '{model}': {reason}"
    assert type(error.value.__cause__) is ValueError
    assert str(error.value.__cause__) == reason
    assert builder == []


def test_custom_prefix_needs_a_base_url_when_the_id_does_not_parse(builder, caplog, make_agent):
    caplog.set_level(logging.ERROR, logger="vesk_agents.agent.base_agent")
    model = "openai-compatible/gpt"
    with pytest.raises(RuntimeError) as error:
        make_agent(name="alpha", model=model, config=AgentConfig(lm_base_url=""))
    reason = f"lm_base_url in AgentConfig is required for model '{model}'"
    assert str(error.value) == f"Failed to build LM Invoker from model '{model}': {reason}"
    cause = error.value.__cause__
    assert str(cause) == reason
    assert isinstance(cause.__cause__, ValueError)
    assert f"Agent 'alpha': Failed to build LM Invoker from {model}: {reason}" in caplog.messages


@pytest.mark.parametrize(
    ("prefix", "provider"),
    [("openai-compatible/", ModelProvider.OPENAI_COMPATIBLE), ("azure-openai/", ModelProvider.AZURE_OPENAI)],
)
def test_custom_prefix_with_a_base_url_builds_the_model_id(builder, monkeypatch, prefix, provider, make_agent):
    monkeypatch.setenv("OPENAI_COMPATIBLE_API_KEY", "sk-compat")
    monkeypatch.setenv("AZURE_OPENAI_API_KEY", "sk-azure")
    make_agent(model=prefix + "my-model", config=AgentConfig(lm_base_url=ENDPOINT))
    [call] = builder
    assert call["model_id"] == ModelId(provider=provider, name="my-model", path=ENDPOINT)
    expected = "sk-compat" if provider is ModelProvider.OPENAI_COMPATIBLE else "sk-azure"
    assert call["credentials"] == expected


def test_custom_prefix_that_parses_keeps_the_parsed_id_and_any_configured_credentials(builder, monkeypatch, make_agent):
    monkeypatch.setenv("OPENAI_COMPATIBLE_API_KEY", "sk-env")
    model = f"openai-compatible/{ENDPOINT}:served-model"
    make_agent(model=model, config=AgentConfig(lm_credentials=""))
    [call] = builder
    assert call["model_id"] == ModelId.from_string(model)
    # With a custom prefix, an empty configured value is used as it is.
    assert call["credentials"] == ""


@pytest.mark.parametrize("model", ["OpenAI-Compatible/gpt", "my-openai-compatible/gpt", "x/azure-openai/gpt"])
def test_prefix_elsewhere_or_in_another_case_is_not_custom(builder, model, make_agent):
    make_agent(model=model)
    assert builder[0]["model_id"] == model


def test_build_failure_is_a_runtime_error_chained_to_the_cause(monkeypatch, caplog, make_agent):
    caplog.set_level(logging.ERROR, logger="vesk_agents.agent.base_agent")
    failure = ConnectionError("builder unavailable")

    def build_lm_invoker(**kwargs):
        raise failure

    monkeypatch.setattr(base_agent, "build_lm_invoker", build_lm_invoker)
    with pytest.raises(RuntimeError) as error:
        make_agent(name="alpha", model="openai/gpt-4o")
    assert str(error.value) == "Failed to build LM Invoker from model 'openai/gpt-4o': builder unavailable"
    assert error.value.__cause__ is failure
    assert caplog.messages == ["Agent 'alpha': Failed to build LM Invoker from openai/gpt-4o: builder unavailable"]


def test_real_builder_rejecting_the_identifier_fails_construction(make_agent):
    with pytest.raises(RuntimeError, match=r"^Failed to build LM Invoker from model 'nonsense': ") as error:
        make_agent(model="nonsense")
    assert isinstance(error.value.__cause__, ValueError)


def test_interruptions_pass_through_unwrapped(monkeypatch, make_agent):
    def build_lm_invoker(**kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(base_agent, "build_lm_invoker", build_lm_invoker)
    with pytest.raises(KeyboardInterrupt):
        make_agent(model="openai/gpt-4o")


# ---------------------------------------------------------------- retry settings and invoker configuration


def test_retry_settings(make_agent):
    agent = make_agent()
    own = RetryConfig(max_retries=1)
    assert agent._extract_retry_config(AgentConfig(lm_retry_config=own)) is own
    assert agent._extract_retry_config(None) is base_agent.DEFAULT_RETRY_CONFIG
    assert agent._extract_retry_config(BaseAgentConfig(lm_retry_config=own)) is base_agent.DEFAULT_RETRY_CONFIG
    assert agent._extract_retry_config(AgentConfig(), use_default=False) is None
    mapped = AgentConfig()
    mapped.lm_retry_config = {"max_retries": 2, "timeout": 9.0}
    built = agent._extract_retry_config(mapped)
    assert isinstance(built, RetryConfig) and (built.max_retries, built.timeout) == (2, 9.0)
    mapped.lm_retry_config = {}
    assert agent._extract_retry_config(mapped) is base_agent.DEFAULT_RETRY_CONFIG


def test_invalid_retry_mapping_fails_construction(builder, make_agent):
    config = AgentConfig()
    config.lm_retry_config = {"max_retries": -1}
    with pytest.raises(RuntimeError, match="^Failed to build LM Invoker from model 'openai/gpt-4o': "):
        make_agent(model="openai/gpt-4o", config=config)


def test_invoker_configuration_without_configuration(make_agent):
    agent = make_agent()
    tools = ["a"]
    result = agent._finalize_lm_invoker_config(tools, None)
    assert list(result.items()) == [
        ("tools", tools),
        ("retry_config", base_agent.DEFAULT_RETRY_CONFIG),
        ("output_analytics", True),
    ]
    assert result["tools"] is tools
    assert list(agent._finalize_lm_invoker_config([], None)) == ["retry_config", "output_analytics"]


def test_invoker_configuration_from_an_agent_config(builder, make_agent):
    retry = RetryConfig(max_retries=2)
    config = AgentConfig(
        tools=["from-config"],
        default_hyperparameters={"temperature": 0.9, "top_p": 1},
        lm_name="gpt",
        lm_hyperparameters={"temperature": 0.2},
        lm_provider="openai",
        lm_base_url=ENDPOINT,
        lm_api_key="sk-old",
        lm_credentials="sk-cred",
        lm_retry_config=retry,
        team="blue",
    )
    tools = ["passed"]
    make_agent(model="openai/gpt-4o", tools=tools, config=config)
    result = builder[0]["config"]
    assert result == {
        "tools": tools,
        "default_hyperparameters": {"temperature": 0.2},
        "team": "blue",
        "retry_config": retry,
        "output_analytics": True,
    }
    assert list(result) == ["tools", "default_hyperparameters", "team", "retry_config", "output_analytics"]
    assert result["tools"] is tools
    assert not base_agent.LM_EXCLUDE_FIELDS & set(result)


def test_invoker_configuration_keeps_dumped_values_when_nothing_replaces_them(make_agent):
    agent = make_agent()
    config = AgentConfig(tools=["own"], default_hyperparameters={"t": 1}, lm_hyperparameters={})
    result = agent._finalize_lm_invoker_config([], config)
    assert result == {
        "tools": ["own"],
        "default_hyperparameters": {"t": 1},
        "retry_config": base_agent.DEFAULT_RETRY_CONFIG,
        "output_analytics": True,
    }


@pytest.mark.parametrize(("extra", "expected"), [({}, True), ({"output_analytics": False}, False)])
def test_output_analytics_flag(extra, expected, make_agent):
    result = make_agent()._finalize_lm_invoker_config([], BaseAgentConfig(**extra))
    assert result["output_analytics"] is expected


def test_update_config_with_tools_sets_no_output_analytics(make_agent):
    assert "output_analytics" not in make_agent()._update_config_with_tools(["a"])


def test_setup_returns_the_triple(monkeypatch, make_agent):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env")
    model_id, credentials, config = make_agent()._setup_lm_invoker_param("openai/gpt-4o", [], None)
    assert (model_id, credentials) == ("openai/gpt-4o", "sk-env")
    assert config == {"retry_config": base_agent.DEFAULT_RETRY_CONFIG, "output_analytics": True}
