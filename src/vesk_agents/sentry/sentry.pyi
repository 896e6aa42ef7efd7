from collections.abc import Callable
from fastapi.applications import FastAPI
from logging import Logger
from typing import Any

logger: Logger
SENTRY_DSN: None
SENTRY_ENVIRONMENT: str
SENTRY_PROJECT: None
VERSION_NUMBER: str
BUILD_NUMBER: str
USE_OPENTELEMETRY: bool
CLASSES_TO_INSTRUMENT: list[Any]

def setup_telemetry(app: FastAPI) -> None:
    """Set up error tracking (and OpenTelemetry tracing when enabled) for a served application, then
    trace the public operations of the agent classes. Without SENTRY_DSN nothing is set up."""

def setup_sentry_with_open_telemetry(app: FastAPI) -> None:
    """Initialise Sentry with OpenTelemetry tracing of the application and of LangChain runs."""

def setup_sentry_only() -> None:
    """Initialise Sentry without OpenTelemetry."""

def instrument_zuvo_functions() -> None:
    """Trace the public operations of every class in CLASSES_TO_INSTRUMENT."""

def get_all_methods(cls: type) -> list[Callable]:
    """Return the public functions, class-level methods and coroutine functions of a class, inherited
    ones included, in name order."""

def traces_sampler(*args) -> float:
    """Sample every transaction: returns 1.0 whatever the sampling context."""
