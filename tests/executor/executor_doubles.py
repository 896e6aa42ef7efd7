"""Real LangChain tools and a recording event handler for the executor tests."""

from typing import Any

from langchain_core.tools import BaseTool, tool
from vesk_core.event.handler.base_event_handler import BaseEventHandler


@tool
def add(a: int, b: int) -> dict:
    """Add two numbers; the answer is a dictionary, not a text."""
    return {"sum": a + b}


@tool
async def echo(query: str) -> str:
    """Echo the query."""
    return f"echo {query}"


@tool(return_direct=True)
def shout(query: str) -> str:
    """Shout the query; its answer is the run's answer."""
    return query.upper()


class RecordingTool(BaseTool):
    """A tool that records the keywords its arun receives."""

    name: str = "recorder"
    description: str = "Records its calls."
    seen: list = []

    def _run(self, *args: Any, **kwargs: Any) -> str:
        raise AssertionError("only the asynchronous run is used")

    async def arun(self, tool_input: Any, **kwargs: Any) -> str:
        self.seen.append((tool_input, kwargs))
        return "recorded"


class RecordingHandler(BaseEventHandler):
    def __init__(self) -> None:
        super().__init__("recording")
        self.events = []

    async def emit(self, event) -> None:
        self.events.append(event)
