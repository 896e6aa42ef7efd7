"""The A2A client's blocking road keeps the caller's context. Called inside a running event loop,
send_to_agent makes its call on a new loop in a worker thread; the call still sees the caller's
context variables, and the A2A SDK client's spans join the caller's trace, as when the SDK's client
is awaited directly. The Google ADK agent's remote-agent tools take that road."""

import contextvars

import pytest
from a2a.types import TaskState
from a2a.utils import telemetry
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

import scripted_adk_models as sam
from a2a_servers import events as ev
from vesk_agents.agent import GoogleADKAgent, LangGraphReactAgent
from vesk_agents.utils.a2a_connector import A2AConnector

CALLER_VALUE = contextvars.ContextVar("caller_value", default="unset")


class RecordsTheCallersValue(SpanProcessor):
    """Notes, for each span as it starts, what the caller's context variable reads there."""

    def __init__(self):
        self.seen = {}

    def on_start(self, span, parent_context=None):
        self.seen[span.context.span_id] = CALLER_VALUE.get()


@pytest.fixture
def traced(monkeypatch):
    """A tracer provider of the test's own for the SDK's client spans and the caller's span."""
    exporter, values = InMemorySpanExporter(), RecordsTheCallersValue()
    provider = TracerProvider()
    provider.add_span_processor(values)
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(telemetry.trace, "get_tracer", lambda *args, **kwargs: provider.get_tracer(*args))
    yield provider.get_tracer("caller"), exporter, values.seen
    provider.shutdown()


def echo(ctx):
    return [ev.text_artifact(ctx, f"remote says: {ctx.get_user_input()}", last_chunk=True, name="final_response"),
            ev.status(ctx, TaskState.completed, final=True)]


@pytest.fixture
def remote(a2a_server):
    return a2a_server(echo, name="Weather Agent")


@pytest.fixture(autouse=True)
def _scripts():
    yield
    sam.clear_scripts()


async def through_the_connector(card):
    return A2AConnector.send_to_agent(card, "Rain tomorrow?")["content"]


async def through_an_agent(card):
    agent = LangGraphReactAgent(name="Caller", instruction="Ask.", model="openai/gpt-4o-mini")
    return agent.send_to_agent(card, "Rain tomorrow?")["content"]


async def through_an_adk_remote_tool(card):
    agent = GoogleADKAgent(name="Caller", instruction="Use your tools.", model="scripted-model")
    agent.register_a2a_agents([card])
    script = sam.use_script([sam.call("Weather_Agent", {"query": "Rain tomorrow?"}), "It stays dry."])
    assert (await agent.arun("hello"))["output"] == "It stays dry."
    return script.function_responses()[0].response["content"]


@pytest.mark.parametrize("road", [through_the_connector, through_an_agent, through_an_adk_remote_tool])
async def test_the_call_runs_in_the_callers_context_and_trace(traced, remote, road):
    tracer, exporter, seen = traced
    token = CALLER_VALUE.set("the caller's")
    try:
        with tracer.start_as_current_span("caller") as caller:
            assert await road(remote.card) == "remote says: Rain tomorrow?"
    finally:
        CALLER_VALUE.reset(token)

    client_spans = [s for s in exporter.get_finished_spans() if s.name.startswith("a2a.client")]
    assert client_spans
    trace_id = caller.get_span_context().trace_id
    for span in client_spans:
        assert span.context.trace_id == trace_id, span.name
        assert span.parent is not None, span.name
        assert seen[span.context.span_id] == "the caller's", span.name
