"""Object storage that goes down in the middle of a graph agent's run: the tool-output store's reads and writes
fail as before (logged, the run goes on), and while the MinIO client retries (seconds) the event loop stays free.
The S3 server is a moto server of the test's own, stopped mid-run."""

import asyncio
from typing import Any

import pytest
import s3_server
from langchain_core.tools import BaseTool
from loop_ticker import LoopTicker
from moto.server import ThreadedMotoServer
from pydantic import Field
from scripted_models import ScriptedChatModel, tool_call_message

from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent
from vesk_agents.storage import ObjectStorageProvider
from vesk_agents.utils.langgraph.tool_output_management import ToolOutputConfig, ToolOutputManager

THREAD = "thread-s3"


class StoppableS3:
    """A moto S3 server on 127.0.0.1 with one bucket, for one test; `stop()` takes it down."""

    def __init__(self):
        self.server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
        self.server.start()
        host, port = self.server.get_host_and_port()
        self.storage = s3_server.bucket_storage(f"{host}:{port}")
        self.running = True

    def stop(self):
        if self.running:
            self.running = False
            self.server.stop()


@pytest.fixture
def s3():
    server = StoppableS3()
    yield server
    server.stop()


class FetchReport(BaseTool):
    """A tool whose output is stored; `before_return` runs as its output is ready."""

    name: str = "fetch_report"
    description: str = "Fetch a report."
    store_final_output: bool = True
    before_return: Any = Field(default=None, exclude=True)

    def _run(self, topic: str) -> str:
        if self.before_return is not None:
            self.before_return()
        return f"REPORT[{topic}]"


class Summarize(BaseTool):
    name: str = "summarize"
    description: str = "Summarize data."
    received: list = Field(default_factory=list, exclude=True)

    def _run(self, data: Any) -> str:
        self.received.append(data)
        return "summary"


class CallHookModel(ScriptedChatModel):
    """A scripted model that runs `hooks[n]` as it is called for the n-th time (from 1)."""

    hooks: dict = Field(default_factory=dict, exclude=True)

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs):
        hook = self.hooks.get(len(self.calls) + 1)
        if hook is not None:
            # In a worker thread: stopping a server waits for its serving loop to notice.
            await asyncio.to_thread(hook)
        return await super()._agenerate(messages, stop, run_manager, **kwargs)


# During: the server goes as the tool's output is ready, so its store fails. After: the output is stored, and
# the server goes as the model is called again; the reference to it then cannot be read, nor its preview for
# the instruction of the last model call.
CASES = {
    "during a store": (
        lambda s3: {"tool": {"before_return": s3.stop}},
        [tool_call_message(("fetch_report", {"topic": "sales"}, "f1")), "done"],
        ("vesk_agents.agent.langgraph_react_agent", "ERROR", "Tool output storage error for tool 'fetch_report': "),
    ),
    "after a store": (
        lambda s3: {"model": {2: s3.stop}},
        [
            tool_call_message(("fetch_report", {"topic": "sales"}, "f1")),
            tool_call_message(("summarize", {"data": "$tool_output.f1"}, "s1")),
            "done",
        ],
        ("vesk_agents.utils.langgraph.tool_output_management", "ERROR", f"Storage error retrieving f1 from thread {THREAD}: "),
    ),
}


@pytest.mark.parametrize("case", CASES)
async def test_storage_killed_mid_run_fails_as_before_and_leaves_the_loop_free(s3, case, caplog):
    hooks, script, (logger, level, line) = CASES[case][0](s3), CASES[case][1], CASES[case][2]
    caplog.set_level("DEBUG")
    fetch, summarize = FetchReport(**hooks.get("tool", {})), Summarize()
    manager = ToolOutputManager(ToolOutputConfig(storage_provider=ObjectStorageProvider(client=s3.storage)))
    agent = LangGraphReactAgent(
        name="analyst", instruction="Analyse.", tools=[fetch, summarize], tool_output_manager=manager,
        model=CallHookModel(responses=script, hooks=hooks.get("model", {})),
    )
    # Each request of the MinIO client (its retries included) goes on only once the loop has ticked while
    # it waited: one that held the loop would see no tick.
    ticker = LoopTicker()
    http = s3.storage.client._http
    http.urlopen = ticker.gated(http.urlopen)
    async with ticker:
        result = await agent.arun("report", configurable={"thread_id": THREAD})
    assert result["output"] == "done"
    assert not s3.running
    assert summarize.received == []
    assert any(
        r.name == logger and r.levelname == level and r.getMessage().startswith(line) for r in caplog.records
    ), line
    # The client retried for seconds against the stopped server; the loop was never held meanwhile.
    assert (ticker.waits >= 1, ticker.held) == (True, 0)
