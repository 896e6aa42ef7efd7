import logging

import pytest

import vesk_agents.credentials.manager as manager_module
from vesk_agents.credentials.manager import CredentialsManager
from vesk_core.utils import LoggerManager as CoreLoggerManager
from vesk_inference.schema import ModelId, ModelProvider

LOGGER = "vesk_agents.credentials.manager"
KEY_VARIABLES = [
    "OPENAI_API_KEY",
    "ANTHROPIC_API_KEY",
    "AZURE_OPENAI_API_KEY",
    "OPENAI_COMPATIBLE_API_KEY",
    "DEEPSEEK_API_KEY",
    "GROQ_DEEPSEEK_API_KEY",
    "DEEPINFRA_API_KEY",
    "TOGETHER_API_KEY",
]


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    for name in KEY_VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def of_manager():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return of_manager


def compatible(endpoint: str) -> str:
    return f"openai-compatible/{endpoint}:some-model"


def test_logger_comes_from_the_core_logger_manager():
    assert isinstance(manager_module.manager, CoreLoggerManager)
    assert manager_module.logger is logging.getLogger(LOGGER)


def test_tables_in_order():
    assert list(CredentialsManager._ENV_VAR_MAP.items()) == [
        (ModelProvider.OPENAI, "OPENAI_API_KEY"),
        (ModelProvider.ANTHROPIC, "ANTHROPIC_API_KEY"),
        (ModelProvider.AZURE_OPENAI, "AZURE_OPENAI_API_KEY"),
        (ModelProvider.OPENAI_COMPATIBLE, "OPENAI_COMPATIBLE_API_KEY"),
    ]
    assert list(CredentialsManager._ENV_VAR_MAP_OPENAI_COMPATIBLE.items()) == [
        ("deepseek", "DEEPSEEK_API_KEY"),
        ("groq", "GROQ_DEEPSEEK_API_KEY"),
        ("deepinfra", "DEEPINFRA_API_KEY"),
        ("together", "TOGETHER_API_KEY"),
    ]


@pytest.mark.parametrize("model", ["openai/gpt-4o", "not a model id", 42, None])
def test_explicit_credentials_win_without_looking_at_the_model(monkeypatch, records, model):
    monkeypatch.setenv("OPENAI_API_KEY", "from-env")
    assert CredentialsManager.get_credentials(model, "sk-explicit") == "sk-explicit"
    assert records() == [("DEBUG", "Using explicitly provided credentials.")]


def test_empty_explicit_credentials_fall_through_to_the_environment(monkeypatch, records):
    monkeypatch.setenv("OPENAI_API_KEY", "from-env")
    assert CredentialsManager.get_credentials("openai/gpt-4o", "") == "from-env"
    assert CredentialsManager.get_credentials("openai/gpt-4o", explicit_credentials=None) == "from-env"
    assert ("DEBUG", "Using explicitly provided credentials.") not in records()


def test_provider_key_from_the_environment(monkeypatch, records):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env")
    assert CredentialsManager.get_credentials("openai/gpt-4o") == "sk-env"
    assert records() == [("INFO", "Using credentials for openai from environment variable 'OPENAI_API_KEY'.")]


@pytest.mark.parametrize("value", [None, ""])
def test_unset_or_empty_variable_is_not_found(monkeypatch, records, value):
    if value is not None:
        monkeypatch.setenv("ANTHROPIC_API_KEY", value)
    assert CredentialsManager.get_credentials("anthropic/claude-3") is None
    assert records() == [("WARNING", "Environment variable 'ANTHROPIC_API_KEY' not found for anthropic.")]


def test_model_id_objects_are_read_directly(monkeypatch):
    monkeypatch.setenv("AZURE_OPENAI_API_KEY", "azure-key")
    model = ModelId(provider=ModelProvider.AZURE_OPENAI, name="gpt", path="https://example.invalid")
    assert CredentialsManager._extract_provider(model) == (ModelProvider.AZURE_OPENAI, "https://example.invalid")
    assert CredentialsManager.get_credentials(model) == "azure-key"


@pytest.mark.parametrize(
    "endpoint, variable",
    [
        ("https://api.deepinfra.com/v1/openai", "DEEPINFRA_API_KEY"),
        ("https://api.groq.com/openai/v1", "GROQ_DEEPSEEK_API_KEY"),
        ("https://groq.example/deepseek/v1", "DEEPSEEK_API_KEY"),
        ("https://api.together.xyz/v1", "TOGETHER_API_KEY"),
        ("https://API.DEEPSEEK.COM/v1", "OPENAI_COMPATIBLE_API_KEY"),
        ("http://127.0.0.1:8000/v1", "OPENAI_COMPATIBLE_API_KEY"),
    ],
)
def test_openai_compatible_keywords_in_table_order(monkeypatch, records, endpoint, variable):
    monkeypatch.setenv(variable, f"key-of-{variable}")
    provider, path = CredentialsManager._extract_provider(compatible(endpoint))
    assert (provider, path) == (ModelProvider.OPENAI_COMPATIBLE, endpoint)
    assert CredentialsManager._extract_env_var_name(provider, path) == variable
    assert CredentialsManager.get_credentials(compatible(endpoint)) == f"key-of-{variable}"
    assert records()[-1] == (
        "INFO",
        f"Using credentials for openai-compatible from environment variable '{variable}'.",
    )


def test_openai_compatible_without_path_reads_the_provider_variable():
    assert CredentialsManager._extract_env_var_name(ModelProvider.OPENAI_COMPATIBLE, None) == "OPENAI_COMPATIBLE_API_KEY"


def test_unmapped_provider_gives_none_and_two_identical_records(records):
    assert CredentialsManager.get_credentials("google/gemini-2.0-flash") is None
    message = "Provider 'google' identified, but no known environment variable mapping in CredentialsManager."
    assert records() == [("INFO", message), ("INFO", message)]


@pytest.mark.parametrize("model, type_text", [(42, "<class 'int'>"), (None, "<class 'NoneType'>"), (3.5, "<class 'float'>")])
def test_model_of_unexpected_type(records, model, type_text):
    assert CredentialsManager.get_credentials(model) is None
    assert CredentialsManager._extract_provider(model) == (None, None)
    assert records()[0] == ("WARNING", f"Unexpected model type: {type_text}")


@pytest.mark.parametrize("model", ["gpt-4o", "nonsense/model", "openai-compatible/no-endpoint"])
def test_model_text_that_cannot_be_read(records, model):
    assert CredentialsManager.get_credentials(model) is None
    assert records() == [("WARNING", f"Could not parse provider from model string: {model}")]


def test_errors_other_than_value_error_reach_the_caller(monkeypatch):
    class Broken:
        @staticmethod
        def from_string(text):
            raise RuntimeError("inference package failure")

    monkeypatch.setattr(manager_module, "ModelId", Broken)
    with pytest.raises(RuntimeError, match="inference package failure"):
        CredentialsManager.get_credentials("openai/gpt-4o")


def test_operations_are_class_and_static_methods():
    assert isinstance(vars(CredentialsManager)["get_credentials"], classmethod)
    assert isinstance(vars(CredentialsManager)["_extract_provider"], staticmethod)
    assert isinstance(vars(CredentialsManager)["_extract_env_var_name"], classmethod)
    assert isinstance(vars(CredentialsManager)["_get_env_credentials"], classmethod)


def test_subclass_overrides_are_used():
    class Fixed(CredentialsManager):
        @classmethod
        def _get_env_credentials(cls, provider, path):
            return f"fixed-{provider.value}"

    assert Fixed.get_credentials("anthropic/claude-3") == "fixed-anthropic"
