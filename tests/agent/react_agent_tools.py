"""Real LangChain tools for the tests of LangGraphReactAgent.

- `add` (returns a number, so it takes the legacy output path), `echo` (returns text).
- `make_slow_fast()`: a "slow" tool that can only finish after the "fast" one has run,
  which proves the two calls of one model message run concurrently.
- `explode`: always raises ValueError("boom").
- `publish`: returns a LangGraph `Command` with a result, an artifact, metadata and usage.
- `legacy_report`: returns the older dictionary form with artifacts, metadata and usage.
- `Countdown`: a streaming tool (`arun_streaming`) that records what it was called with.
- `FetchReport`: a tool whose output is stored (`store_final_output`), and `Summarize`,
  which records the (resolved) data it receives.
- `CitingTool`: a tool that saves its output history and formats references.
- `ConfigRecorder`: records the run configuration each call receives.

Import after putting the tests directories on ``sys.path`` (see the test modules).
"""

from __future__ import annotations

import asyncio
from typing import Any

from langchain_core.runnables import RunnableConfig
from langchain_core.tools import BaseTool, tool
from langgraph.types import Command
from vesk_core.schema import Chunk

from vesk_agents.types.a2a_events import A2AStreamEventType

ARTIFACT_A = {"artifact_type": "file", "data": "QQ==", "name": "a.txt", "description": "A", "mime_type": "text/plain"}
ARTIFACT_B = {"artifact_type": "file", "data": "Qg==", "name": "b.txt", "description": "B", "mime_type": "text/plain"}
TOOL_USAGE = {"input_tokens": 3, "output_tokens": 4, "total_tokens": 7}


@tool
def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


@tool
def echo(text: str) -> str:
    """Return the text unchanged."""
    return text


@tool
def explode(text: str) -> str:
    """Always fails."""
    raise ValueError("boom")


@tool
def publish(title: str) -> Command:
    """Publish a document and return it as an artifact."""
    return Command(
        update={
            "result": f"published {title}",
            "artifacts": [ARTIFACT_B],
            "metadata": {"published": title},
            "usage_metadata": dict(TOOL_USAGE),
        }
    )


@tool
def legacy_report(topic: str) -> dict:
    """Report in the older dictionary form."""
    return {
        "result": f"report on {topic}",
        "artifacts": [ARTIFACT_A],
        "metadata": {"previous_step_ids": ["sub_1", "sub_2", "sub_1"], "source": "legacy"},
        "usage_metadata": dict(TOOL_USAGE),
    }


def make_slow_fast():
    """Two tools and the order in which they finished: "slow" waits until "fast" has run."""
    order: list[str] = []
    fast_done = asyncio.Event()

    @tool
    async def slow(text: str) -> str:
        """Slow lookup."""
        await fast_done.wait()
        order.append("slow")
        return f"slow:{text}"

    @tool
    async def fast(text: str) -> str:
        """Fast lookup."""
        order.append("fast")
        fast_done.set()
        return f"fast:{text}"

    return slow, fast, order


class Countdown(BaseTool):
    """Streams one chunk per count, then its result."""

    name: str = "countdown"
    description: str = "Count down and report every step."
    calls: list[dict[str, Any]] = []
    fail_after: int | None = None

    def _run(self, n: int) -> str:
        raise AssertionError("a streaming tool is not invoked")

    async def arun_streaming(self, n: int, config: RunnableConfig | None = None, **kwargs: Any):
        self.calls.append({"n": n, "config": config, **kwargs})
        for i in range(n):
            if self.fail_after is not None and i == self.fail_after:
                raise RuntimeError("countdown broke")
            yield {"event_type": A2AStreamEventType.TOOL_CALL, "content": f"tick {i}", "metadata": {"tick": i}}
            yield "not a dictionary"
        yield {
            "event_type": "tool_result",
            "content": "counted",
            "tool_info": {"name": "countdown", "output": f"liftoff after {n}"},
        }


class FetchReport(BaseTool):
    """Returns a large report; its output is stored for later reference."""

    name: str = "fetch_report"
    description: str = "Fetch a large report."
    store_final_output: bool = True

    def _run(self, topic: str) -> dict:
        return {"result": f"REPORT[{topic}] " + "x" * 50, "extra": 1}


class Summarize(BaseTool):
    """Records the data it receives."""

    name: str = "summarize"
    description: str = "Summarize data."
    received: list[Any] = []

    def _run(self, data: Any) -> str:
        self.received.append(data)
        return f"summary of {str(data)[:12]}"


class CitingTool(BaseTool):
    """Saves its output history and turns its output into reference chunks."""

    name: str = "cite"
    description: str = "Look up a source."
    save_output_history: bool = True
    reference_result: Any = None

    def _run(self, source: str) -> str:
        return f"content of {source}"

    def _format_agent_reference(self, output: Any) -> Any:
        if self.reference_result is not None:
            if isinstance(self.reference_result, BaseException):
                raise self.reference_result
            return self.reference_result
        return [Chunk(content=str(output), metadata={"source": "cite"})]


class ConfigRecorder(BaseTool):
    """Records the run configuration of every call."""

    name: str = "record_config"
    description: str = "Record the run configuration."
    configs: list[dict[str, Any]] = []

    def _run(self, text: str, config: RunnableConfig) -> str:
        self.configs.append(config)
        return f"recorded {text}"
