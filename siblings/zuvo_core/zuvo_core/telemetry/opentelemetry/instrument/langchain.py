"""Spans for LangChain runs: every chain, chat model, model and tool run becomes a span.

A callback handler is registered once per process through LangChain's configure hooks, so every
run picks it up without being given it; a run's span is the child of its parent run's span, and
a top-level run's span the child of the span current when it started.
"""

from __future__ import annotations

from contextvars import ContextVar
from typing import Any
from uuid import UUID

from langchain_core.callbacks import BaseCallbackHandler
from langchain_core.tracers.context import register_configure_hook
from opentelemetry import context as otel_context
from opentelemetry import trace
from opentelemetry.trace import Status, StatusCode

from zuvo_core.telemetry.opentelemetry import TRACER_NAME


class LangChainSpanHandler(BaseCallbackHandler):
    """Starts a span when a LangChain run starts and ends it when the run ends or fails."""

    def __init__(self, tracer: trace.Tracer) -> None:
        self.tracer = tracer
        self.spans: dict[UUID, trace.Span] = {}

    def _start(self, kind: str, serialized: dict[str, Any] | None, run_id: UUID, parent_run_id: UUID | None, **kwargs: Any) -> None:
        name = kwargs.get("name") or (serialized or {}).get("name") or ((serialized or {}).get("id") or [kind])[-1]
        parent = self.spans.get(parent_run_id) if parent_run_id else None
        ctx = trace.set_span_in_context(parent) if parent is not None else otel_context.get_current()
        span = self.tracer.start_span(f"langchain.{kind} {name}", context=ctx)
        span.set_attribute("langchain.run_id", str(run_id))
        self.spans[run_id] = span

    def _end(self, run_id: UUID, error: BaseException | None = None) -> None:
        span = self.spans.pop(run_id, None)
        if span is None:
            return
        if error is not None:
            span.record_exception(error)
            span.set_status(Status(StatusCode.ERROR, str(error)))
        span.end()

    def on_chain_start(self, serialized, inputs, *, run_id, parent_run_id=None, **kwargs):
        self._start("chain", serialized, run_id, parent_run_id, **kwargs)

    def on_chain_end(self, outputs, *, run_id, **kwargs):
        self._end(run_id)

    def on_chain_error(self, error, *, run_id, **kwargs):
        self._end(run_id, error)

    def on_chat_model_start(self, serialized, messages, *, run_id, parent_run_id=None, **kwargs):
        self._start("chat_model", serialized, run_id, parent_run_id, **kwargs)

    def on_llm_start(self, serialized, prompts, *, run_id, parent_run_id=None, **kwargs):
        self._start("llm", serialized, run_id, parent_run_id, **kwargs)

    def on_llm_end(self, response, *, run_id, **kwargs):
        self._end(run_id)

    def on_llm_error(self, error, *, run_id, **kwargs):
        self._end(run_id, error)

    def on_tool_start(self, serialized, input_str, *, run_id, parent_run_id=None, **kwargs):
        self._start("tool", serialized, run_id, parent_run_id, **kwargs)

    def on_tool_end(self, output, *, run_id, **kwargs):
        self._end(run_id)

    def on_tool_error(self, error, *, run_id, **kwargs):
        self._end(run_id, error)


_handler: ContextVar[LangChainSpanHandler | None] | None = None


def instrument_langchain(provider: Any) -> LangChainSpanHandler:
    """Register the span handler for every LangChain run of the process (once)."""
    global _handler
    if _handler is None:
        # The handler is the variable's default, so runs in every thread and task see it.
        handler = LangChainSpanHandler(trace.get_tracer(TRACER_NAME, tracer_provider=provider))
        _handler = ContextVar("zuvo_langchain_span_handler", default=handler)
        register_configure_hook(_handler, inheritable=True)
    return _handler.get()
