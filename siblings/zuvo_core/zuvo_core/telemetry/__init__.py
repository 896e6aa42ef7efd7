"""Telemetry set-up of zuvo services: Sentry error tracking and OpenTelemetry tracing.

    config = TelemetryConfig(
        sentry_config=SentryConfig(
            dsn="https://key@sentry.example/1",
            environment="production",
            release="service@1.2.3+45",
            open_telemetry_config=OpenTelemetryConfig(use_langchain=True, fastapi_config=FastAPIConfig(app)),
        )
    )
    init_telemetry(config)

With an `OpenTelemetryConfig`, tracing is OpenTelemetry's: spans go to the process's SDK tracer
provider (made and installed when none is), Sentry receives them as transactions through its
span processor, and the FastAPI (or Starlette) application and LangChain runs get spans of their
own. Without one, Sentry traces by itself.
"""

from zuvo_core.telemetry.config import FastAPIConfig, OpenTelemetryConfig, SentryConfig, TelemetryConfig
from zuvo_core.telemetry.init import init_telemetry

__all__ = ["FastAPIConfig", "OpenTelemetryConfig", "SentryConfig", "TelemetryConfig", "init_telemetry"]
