"""`init_telemetry`: Sentry first, then, when configured, OpenTelemetry tracing wired into it."""

from __future__ import annotations

import sentry_sdk

from zuvo_core.telemetry.config import TelemetryConfig


def init_telemetry(config: TelemetryConfig) -> None:
    """Initialise error tracking and tracing as `config` says.

    Calling it again re-initialises Sentry with the new settings; the OpenTelemetry parts are set
    up once per tracer provider, application and process.
    """
    sentry = config.sentry_config
    otel = sentry.open_telemetry_config
    options = {
        "dsn": sentry.dsn,
        "environment": sentry.environment,
        "release": sentry.release,
        "send_default_pii": sentry.send_default_pii,
        "integrations": list(sentry.integrations),
    }
    if sentry.traces_sampler is not None:
        options["traces_sampler"] = sentry.traces_sampler
    if sentry.traces_sample_rate is not None:
        options["traces_sample_rate"] = sentry.traces_sample_rate
    if otel is not None:
        # Sentry then takes its spans from OpenTelemetry instead of making its own.
        options["instrumenter"] = "otel"
    sentry_sdk.init(**options)

    if otel is None:
        return
    from zuvo_core.telemetry.opentelemetry import connect_sentry, tracer_provider

    provider = tracer_provider(otel.tracer_provider, otel.service_name)
    connect_sentry(provider)
    if otel.fastapi_config is not None:
        from zuvo_core.telemetry.opentelemetry.instrument.fastapi import instrument_app

        instrument_app(otel.fastapi_config, provider)
    if otel.use_langchain:
        from zuvo_core.telemetry.opentelemetry.instrument.langchain import instrument_langchain

        instrument_langchain(provider)
