"""Currency exchange tool: its records against Python source, conversions and refusals,
the key table and its setting, and the per-request configuration precedence of a served
agent over A2A."""

import asyncio
import hmac

import pytest
from a2a_servers import serve_a2a
from langchain_core.tools import BaseTool
from langgraph.types import Command
from pydantic import BaseModel, Field, ValidationError
from scripted_models import ScriptedChatModel, tool_call_message

from vesk_agents.examples.tools import langchain_currency_exchange_tool as cx

PREMIUM = {"tenant_id": "premium_corp", "auth_key": "bronze_pass_907"}
STANDARD = {"tenant_id": "standard_business", "auth_key": "everyday_pin_790"}


class CurrencyConfig(BaseModel):
    """Tool configuration schema."""

    tenant_id: str = Field(..., description="Tenant identifier")
    auth_key: str = Field(..., description="Authentication key")


class CurrencyInput(BaseModel):
    """Input schema for currency exchange."""

    amount: float = Field(..., gt=0, description="Amount to convert")
    from_currency: str = Field(..., description="Source currency (USD, EUR)")
    to_currency: str = Field(..., description="Target currency (USD, EUR)")


def equip(tool, config):
    """What a graph agent attaches at registration: a get_tool_config answering `config`."""
    value = None if config is None else cx.CurrencyConfig(**config)
    object.__setattr__(tool, "get_tool_config", lambda run_config=None: value)
    return tool


def convert(tool, amount=100, from_currency="USD", to_currency="EUR"):
    return tool.invoke({"amount": amount, "from_currency": from_currency, "to_currency": to_currency})


def injector_available():
    from vesk_agents.tools.tool_config_injector import inject_config_methods_into_tool

    try:
        inject_config_methods_into_tool(cx.CurrencyExchangeTool(), cx.CurrencyConfig)
    except NotImplementedError:
        return False
    return True


needs_injector = pytest.mark.skipif(not injector_available(), reason="tools are not equipped with configuration yet")


def test_records_match_python_source():
    tool = cx.CurrencyExchangeTool()
    assert isinstance(tool, BaseTool)
    assert cx.CurrencyConfig.model_json_schema() == CurrencyConfig.model_json_schema()
    assert cx.CurrencyInput.model_json_schema() == CurrencyInput.model_json_schema()
    assert (tool.name, tool.args_schema, tool.tool_config_schema) == ("currency_exchange", cx.CurrencyInput,
                                                                      cx.CurrencyConfig)
    assert tool.description.startswith("Convert currencies with tenant-specific rates") and "demo" in tool.description
    assert list(tool.tool_call_schema.model_json_schema()["properties"]) == ["amount", "from_currency", "to_currency"]
    assert tool.tenant_keys == {"premium_corp": "bronze_pass_907", "standard_business": "everyday_pin_790"}


@pytest.mark.parametrize(
    "config, from_currency, to_currency, text",
    [
        (PREMIUM, "USD", "EUR", "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)"),
        (STANDARD, "USD", "EUR", "💱 100.0 USD = 150.00 EUR (tenant: standard_business)"),
        (PREMIUM, "EUR", "USD", "💱 100.0 EUR = 117.65 USD (tenant: premium_corp)"),
        (STANDARD, "EUR", "USD", "💱 100.0 EUR = 66.67 USD (tenant: standard_business)"),
        (PREMIUM, "USD", "USD", "💱 100.0 USD = 85.00 USD (tenant: premium_corp)"),
        (PREMIUM, "usd", "EUR", "💱 100.0 usd = 117.65 EUR (tenant: premium_corp)"),
    ],
)
def test_conversions(config, from_currency, to_currency, text):
    result = convert(equip(cx.CurrencyExchangeTool(), config), 100, from_currency, to_currency)
    assert isinstance(result, Command)
    assert result.update == {"result": text, "metadata": {"message": "Conversion successful"}}
    assert list(result.update) == ["result", "metadata"]


@pytest.mark.parametrize(
    "config, text",
    [
        (None, "❌ No configuration provided"),
        ({"tenant_id": "premium_corp", "auth_key": "everyday_pin_790"}, "❌ Invalid tenant: premium_corp"),
        ({"tenant_id": "premium_corp", "auth_key": "bronze_pass_907 "}, "❌ Invalid tenant: premium_corp"),
        ({"tenant_id": "PREMIUM_CORP", "auth_key": "bronze_pass_907"}, "❌ Invalid tenant: PREMIUM_CORP"),
        ({"tenant_id": "other", "auth_key": "bronze_pass_907"}, "❌ Invalid tenant: other"),
        ({"tenant_id": "premium_corp", "auth_key": "bronzé"}, "❌ Invalid tenant: premium_corp"),
    ],
)
def test_refusals_are_texts(config, text):
    assert convert(equip(cx.CurrencyExchangeTool(), config)) == text


def test_keys_are_compared_in_constant_time(monkeypatch):
    compared = []
    original = hmac.compare_digest

    def compare_digest(a, b):
        compared.append((a, b))
        return original(a, b)

    monkeypatch.setattr(cx.hmac, "compare_digest", compare_digest)
    convert(equip(cx.CurrencyExchangeTool(), PREMIUM))
    assert compared == [(b"bronze_pass_907", b"bronze_pass_907")]


def test_the_key_table_can_be_replaced_and_stays_out_of_reprs(monkeypatch):
    tool = cx.CurrencyExchangeTool(tenant_keys={"premium_corp": "k"})
    assert convert(equip(tool, {"tenant_id": "premium_corp", "auth_key": "k"})).update["result"].startswith("💱 100.0")
    assert convert(equip(tool, STANDARD)) == "❌ Invalid tenant: standard_business"
    monkeypatch.setenv("CURRENCY_EXCHANGE_TENANT_KEYS", '{"standard_business": "from-settings"}')
    assert cx.CurrencyExchangeTool().tenant_keys == {"standard_business": "from-settings"}
    assert "from-settings" not in repr(cx.CurrencyExchangeTool())
    assert "bronze" not in repr(cx.CurrencyConfig(**PREMIUM)) + str(cx.CurrencyConfig(**PREMIUM))
    for bad in ["not json", "[1]", '{"a": 1}']:
        monkeypatch.setenv("CURRENCY_EXCHANGE_TENANT_KEYS", bad)
        with pytest.raises(ValueError) as caught:
            cx.CurrencyExchangeTool()
        assert "CURRENCY_EXCHANGE_TENANT_KEYS must be a JSON object" in str(caught.value) and bad not in str(caught.value)


@pytest.mark.parametrize("amount", [0, -5, "lots"])
def test_amounts_the_schema_refuses(amount):
    with pytest.raises(ValidationError):
        convert(equip(cx.CurrencyExchangeTool(), PREMIUM), amount)


async def test_the_synchronous_form_needs_a_thread_without_a_loop():
    tool = equip(cx.CurrencyExchangeTool(), PREMIUM)
    result = await asyncio.to_thread(tool._run, 10.0, "USD", "EUR", None)
    assert result.update["result"] == "💱 10.0 USD = 8.50 EUR (tenant: premium_corp)"
    with pytest.raises(RuntimeError):
        tool._run(10.0, "USD", "EUR", None)


def test_an_unequipped_tool_fails_on_get_tool_config():
    with pytest.raises(AttributeError):
        convert(cx.CurrencyExchangeTool())


def currency_call():
    return tool_call_message(("currency_exchange", {"amount": 100, "from_currency": "USD", "to_currency": "EUR"}))


@needs_injector
async def test_per_request_configuration_over_a2a():
    from vesk_agents.agent import LangGraphReactAgent
    from vesk_agents.utils.a2a_connector import A2AConnector

    def agent(tool_configs):
        model = ScriptedChatModel(responses=[r for _ in range(3) for r in (currency_call(), "Converted.")])
        kwargs = {"tool_configs": tool_configs} if tool_configs else {}
        return model, LangGraphReactAgent(name="currency", instruction="Convert.", model=model,
                                          tools=[cx.CurrencyExchangeTool()], **kwargs)

    async def tool_texts(served, model, requests):
        with serve_a2a(served, name="Currency Agent") as server:
            for metadata in requests:
                kwargs = {} if metadata is None else {"metadata": metadata}
                result = await A2AConnector.asend_to_agent(server.card, "Convert 100 USD.", **kwargs)
                assert result["content"] == "Converted."
        return [call[-1].content for call in model.calls if call[-1].type == "tool"]

    model, served = agent({"currency_exchange": PREMIUM})
    assert await tool_texts(served, model, [
        None,
        {"tool_configs": {"currency_exchange": STANDARD}},
        None,
    ]) == [
        "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)",
        "💱 100.0 USD = 150.00 EUR (tenant: standard_business)",
        "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)",
    ]

    model, served = agent({"currency_exchange": PREMIUM})
    assert await tool_texts(served, model, [{"tool_configs": {"currency_exchange": {"tenant_id": "standard_business"}}},
                                            {"tool_configs": {"currency_exchange": {"tenant_id": "nobody",
                                                                                     "auth_key": "x"}}}]) == [
        "❌ Invalid tenant: standard_business", "❌ Invalid tenant: nobody"]

    model, served = agent(None)
    assert await tool_texts(served, model, [None]) == ["❌ No configuration provided"]
