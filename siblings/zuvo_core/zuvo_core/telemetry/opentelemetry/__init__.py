"""The OpenTelemetry side of the telemetry set-up: the tracer provider and its link to Sentry."""

from __future__ import annotations

from opentelemetry import trace
from opentelemetry.propagate import set_global_textmap
from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import TracerProvider

TRACER_NAME = "zuvo_core.telemetry"


def tracer_provider(provider: TracerProvider | None = None, service_name: str | None = None) -> TracerProvider:
    """The SDK tracer provider spans go to: the given one, else the global one.

    When the global provider is not an SDK provider yet (nothing set one up), a new one is made
    and installed as the global provider; OpenTelemetry allows that once per process.
    """
    if provider is not None:
        return provider
    current = trace.get_tracer_provider()
    if isinstance(current, TracerProvider):
        return current
    made = TracerProvider(resource=Resource.create({"service.name": service_name or "zuvo-service"}))
    trace.set_tracer_provider(made)
    return made


def connect_sentry(provider: TracerProvider) -> None:
    """Hand the provider's spans to Sentry and propagate Sentry's trace headers (once per provider)."""
    from sentry_sdk.integrations.opentelemetry import SentryPropagator, SentrySpanProcessor

    if not getattr(provider, "_zuvo_sentry_connected", False):
        provider.add_span_processor(SentrySpanProcessor())
        provider._zuvo_sentry_connected = True
    set_global_textmap(SentryPropagator())
