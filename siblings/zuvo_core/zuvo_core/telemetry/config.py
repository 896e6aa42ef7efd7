"""The configuration records of `init_telemetry`."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any


@dataclass
class FastAPIConfig:
    """The web application whose requests are traced (FastAPI or any Starlette application).

    Requests whose path is in `excluded_paths` get no span.
    """

    app: Any
    excluded_paths: Sequence[str] = ()


@dataclass
class OpenTelemetryConfig:
    """Tracing through OpenTelemetry.

    `use_langchain` gives LangChain runs (chains, models, tools) spans; `fastapi_config` traces the
    requests of a web application; `tracer_provider` is the SDK tracer provider to use (default:
    the process's global one, made and installed when it is not an SDK provider yet), and
    `service_name` names the service of a provider made here.
    """

    use_langchain: bool = False
    fastapi_config: FastAPIConfig | None = None
    tracer_provider: Any = None
    service_name: str | None = None


@dataclass
class SentryConfig:
    """Error tracking through Sentry; the fields go to `sentry_sdk.init` under the same names.

    `traces_sampler` decides per transaction what share is sampled (`traces_sample_rate` applies
    without one); `open_telemetry_config` switches tracing to OpenTelemetry.
    """

    dsn: str | None = None
    traces_sampler: Callable[..., float] | None = None
    environment: str | None = None
    release: str | None = None
    send_default_pii: bool = False
    open_telemetry_config: OpenTelemetryConfig | None = None
    traces_sample_rate: float | None = None
    integrations: Sequence[Any] = field(default_factory=tuple)


@dataclass
class TelemetryConfig:
    """Everything `init_telemetry` sets up."""

    sentry_config: SentryConfig
