"""NamePreprocessor: the facade that picks the rules of a provider once and forwards to them."""

import logging
from enum import StrEnum

import pytest
from vesk_inference.schema import ModelProvider

from vesk_agents.utils.name_preprocessor import (
    BaseNamePreprocessor,
    GoogleNamePreprocessor,
    NamePreprocessor,
    OpenAINamePreprocessor,
)


def test_provider_table():
    assert NamePreprocessor.PROVIDER_TO_NAME_PREPROCESSOR_MAP == {
        "openai": OpenAINamePreprocessor,
        "openai-compatible": OpenAINamePreprocessor,
        "google": GoogleNamePreprocessor,
    }
    assert list(NamePreprocessor.PROVIDER_TO_NAME_PREPROCESSOR_MAP) == ["openai", "openai-compatible", "google"]
    assert not issubclass(NamePreprocessor, BaseNamePreprocessor)


@pytest.mark.parametrize(
    "provider, rules",
    [
        ("openai", OpenAINamePreprocessor),
        ("openai-compatible", OpenAINamePreprocessor),
        ("google", GoogleNamePreprocessor),
        (ModelProvider.OPENAI, OpenAINamePreprocessor),
        (ModelProvider.OPENAI_COMPATIBLE, OpenAINamePreprocessor),
        (ModelProvider.GOOGLE, GoogleNamePreprocessor),
        ("OpenAI", GoogleNamePreprocessor),
        ("azure-openai", GoogleNamePreprocessor),
        ("anthropic", GoogleNamePreprocessor),
        (None, GoogleNamePreprocessor),
        (["openai"], GoogleNamePreprocessor),
    ],
)
def test_choice_of_rules(provider, rules, caplog):
    caplog.set_level(logging.DEBUG)
    facade = NamePreprocessor(provider)
    assert facade.provider is provider
    assert type(facade.preprocessor) is rules
    assert caplog.records == []


def test_a_text_valued_enumeration_member_matches():
    class Provider(StrEnum):
        OPENAI = "openai"

    assert type(NamePreprocessor(Provider.OPENAI).preprocessor) is OpenAINamePreprocessor


def test_forwarding():
    assert NamePreprocessor("openai").sanitize_tool_name("1st tool") == "1st_tool"
    assert NamePreprocessor("openai").sanitize_agent_name("My Agent!") == "My Agent!"
    assert NamePreprocessor("google").sanitize_agent_name("Research-Agent") == "Research_Agent"


def test_rules_are_chosen_once():
    facade = NamePreprocessor("openai")
    facade.provider = "google"
    assert type(facade.preprocessor) is OpenAINamePreprocessor
    assert facade._get_preprocessor() is not facade._get_preprocessor()
    assert type(facade._get_preprocessor()) is GoogleNamePreprocessor


def test_subclass_table_is_used():
    class Custom(NamePreprocessor):
        PROVIDER_TO_NAME_PREPROCESSOR_MAP = {"anthropic": OpenAINamePreprocessor}

    assert type(Custom("anthropic").preprocessor) is OpenAINamePreprocessor
    assert type(Custom("openai").preprocessor) is GoogleNamePreprocessor


def test_shared_by_concurrent_callers():
    import concurrent.futures

    facade = NamePreprocessor("openai")
    names = [f"tool {i}!" for i in range(200)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        assert list(pool.map(facade.sanitize_tool_name, names)) == [f"tool_{i}" for i in range(200)]
