"""Stock example tools: the tools and their records against Python source, seeded values
that follow the shared generator's order, the headline sample, log lines and a ReAct run."""

import ast
import logging
import random
from typing import Any

import pytest
from langchain_core.tools import BaseTool, tool
from pydantic import BaseModel, Field, ValidationError
from scripted_models import ScriptedChatModel, tool_call_message

from vesk_agents.examples.tools import stock_tools as stock

LOGGER = "vesk_agents.examples.tools.stock_tools"


class StockPriceInput(BaseModel):
    """Input for the stock price tool."""

    symbol: str = Field(..., description="The stock symbol (e.g., AAPL, MSFT) to get the price for.")


class StockNewsInput(BaseModel):
    """Input for the stock news tool."""

    symbol: str = Field(..., description="The stock symbol (e.g., AAPL, MSFT) to get news for.")
    days: int = Field(7, description="Number of days of news to retrieve.")


@tool(args_schema=StockPriceInput)
def get_stock_price(symbol: str) -> dict[str, Any]:
    """Get current stock price and performance data for a given symbol."""


@tool(args_schema=StockNewsInput)
def get_stock_news(symbol: str, days: int = 7) -> dict[str, Any]:
    """Get recent news for a stock for a specified number of days."""


@pytest.mark.parametrize("ours, source", [(stock.get_stock_price, get_stock_price),
                                          (stock.get_stock_news, get_stock_news)])
def test_tools_match_python_source(ours, source):
    assert isinstance(ours, BaseTool)
    assert (ours.name, ours.description) == (source.name, source.description)
    assert ours.args_schema.model_json_schema() == source.args_schema.model_json_schema()
    assert ours.tool_call_schema.model_json_schema() == source.tool_call_schema.model_json_schema()


def test_seeded_prices_follow_the_generator(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    random.seed(1234)
    result = stock.get_stock_price.invoke({"symbol": "aapl"})
    random.seed(1234)
    price = round(random.uniform(100, 1000), 2)
    change = round(random.uniform(-10, 10), 2)
    assert result == {"symbol": "AAPL", "price": price, "change": change,
                      "change_percent": round(change / price * 100, 2), "currency": "USD"}
    assert list(result) == ["symbol", "price", "change", "change_percent", "currency"]
    assert caplog.records[-1].getMessage() == "Getting stock price for aapl"


@pytest.mark.parametrize("days, count", [(None, 7), (3, 3), (10, 7), (0, 0)])
def test_news_samples(days, count, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    args = {"symbol": "msft"} if days is None else {"symbol": "msft", "days": days}
    random.seed(99)
    result = stock.get_stock_news.invoke(args)
    headlines = [
        "MSFT announces breakthrough in AI technology", "Analysts raise price target for MSFT",
        "MSFT reports better than expected earnings", "New product launch boosts MSFT shares",
        "MSFT partners with a major tech firm", "Regulatory changes impact MSFT's sector",
        "MSFT to release new sustainability report"]
    random.seed(99)
    assert result == {"symbol": "MSFT", "news": random.sample(headlines, count), "days": 7 if days is None else days}
    assert caplog.records[-1].getMessage() == f"Getting stock news for msft for the last {7 if days is None else days} days"


def test_negative_days_fail_in_the_sample_after_the_log_line(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(ValueError):
        stock.get_stock_news.invoke({"symbol": "x", "days": -1})
    assert caplog.records[-1].getMessage() == "Getting stock news for x for the last -1 days"
    with pytest.raises(ValidationError):
        stock.get_stock_news.invoke({"symbol": "x", "days": "many"})


async def test_a_react_agent_reads_the_whole_mapping():
    from vesk_agents.agent import LangGraphReactAgent

    model = ScriptedChatModel(responses=[tool_call_message(("get_stock_news", {"symbol": "nvda", "days": 1})), "News."])
    agent = LangGraphReactAgent(name="stocks", instruction="Stocks.", model=model,
                                tools=[stock.get_stock_price, stock.get_stock_news])
    await agent.arun(query="NVDA news?")
    content = model.calls[1][-1].content
    result = ast.literal_eval(content)
    assert content == str(result)
    assert (result["symbol"], result["days"], len(result["news"])) == ("NVDA", 1, 1)
    assert "NVDA" in result["news"][0]
