"""ADK's spans in tests: the fixture `adk_spans` runs a test without a tracer provider (ADK's tracer is
OpenTelemetry's no-op one, which attaches a context from opentelemetry-api 1.40 on) and with an SDK
tracer provider of the test's own (ADK's module tracers patched, an in-memory exporter), and
`assert_nested_in_order` checks the spans of finished runs. `LeavingAgent` tells when a run has left
its run environment, which it does after closing ADK's generators; `TracedModel` is a user's own ADK
model that opens a span of its own around what it yields."""

import asyncio
import contextlib
import importlib
import threading
from typing import Any

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

import scripted_adk_models as sam
from bounds import scaled
from vesk_agents.agent.google_adk_agent import GoogleADKAgent

# ADK 0.5 reads the tracer from these modules' globals when it opens a span.
ADK_TRACER_MODULES = ("google.adk.telemetry", "google.adk.runners", "google.adk.agents.base_agent",
                      "google.adk.flows.llm_flows.base_llm_flow", "google.adk.flows.llm_flows.functions")


class AdkSpans:
    def __init__(self, provider=None):
        self.enabled = provider is not None
        self._provider = provider
        if self.enabled:
            self._exporter = InMemorySpanExporter()
            provider.add_span_processor(SimpleSpanProcessor(self._exporter))
            self._tracer = provider.get_tracer("test caller")

    @contextlib.contextmanager
    def caller(self):
        """The caller's span (None without a provider)."""
        if not self.enabled:
            yield None
            return
        with self._tracer.start_as_current_span("caller") as span:
            yield span

    def tracer(self, name):
        """A tracer of a user's own code: the provider's, or OpenTelemetry's global one without it."""
        return self._provider.get_tracer(name) if self.enabled else trace.get_tracer(name)

    def finished(self, caller=None):
        """The spans ended so far, in the order they ended, the caller's left out."""
        skip = caller.get_span_context().span_id if caller is not None else None
        return [s for s in self._exporter.get_finished_spans() if s.context.span_id != skip]


@pytest.fixture(params=["no tracer provider", "a tracer provider"])
def adk_spans(request, monkeypatch):
    if request.param == "no tracer provider":
        yield AdkSpans()
        return
    provider = TracerProvider()
    spans = AdkSpans(provider)
    tracer = provider.get_tracer("gcp.vertex.agent")
    for name in ADK_TRACER_MODULES:
        monkeypatch.setattr(importlib.import_module(name), "tracer", tracer)
    yield spans
    provider.shutdown()


def assert_nested_in_order(spans, caller=None):
    """Every span ended before its parent and lies in one trace: the caller's, whose span is the parent
    of the run's outermost spans; without a caller, the run's "invocation" span is the trace's root."""
    position = {s.context.span_id: i for i, s in enumerate(spans)}
    trace_ids = {s.context.trace_id for s in spans}
    if caller is not None:
        assert trace_ids == {caller.get_span_context().trace_id}
    else:
        assert len(trace_ids) == 1
    for i, span in enumerate(spans):
        parent = span.parent.span_id if span.parent is not None else None
        if parent in position:
            assert position[parent] > i, f"{span.name} ended after its parent {spans[position[parent]].name}"
        elif caller is not None:
            assert parent == caller.get_span_context().span_id, f"{span.name} is outside the caller's span"
        else:
            assert (span.name, parent) == ("invocation", None)


class LeavingAgent(GoogleADKAgent):
    """A GoogleADKAgent that tells when a run has left its run environment (from any thread)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.left = threading.Event()

    @contextlib.asynccontextmanager
    async def _prepare_run_environment(self, query, **kwargs):
        try:
            async with super()._prepare_run_environment(query, **kwargs) as environment:
                yield environment
        finally:
            self.left.set()

    async def has_left(self):
        assert await asyncio.to_thread(self.left.wait, scaled(60))


class TracedModel(sam.ScriptedAdkModel):
    """A user's ADK model (a module of the user's, not ADK's) whose generator opens a span around its
    replies, as a model wrapped by tracing instrumentation does."""

    spans: Any = None

    async def generate_content_async(self, llm_request, stream=False):
        with self.spans.tracer("my.app").start_as_current_span("my model call"):
            async for response in super().generate_content_async(llm_request, stream):
                yield response


@pytest.fixture(params=["ADK's model call", "a user's model with a span"])
def run_model(request, adk_spans):
    """What an agent's `model` is: a model id, or a user's model instance that opens a span; and the
    spans a run of it ends."""
    if request.param == "ADK's model call":
        return lambda name: name, set()
    return lambda name: TracedModel(model=name, spans=adk_spans), {"my model call"}
