"""Server spans for the HTTP requests of a FastAPI (or any Starlette) application."""

from __future__ import annotations

from typing import Any

from opentelemetry import propagate, trace
from opentelemetry.trace import SpanKind, Status, StatusCode

from zuvo_core.telemetry.config import FastAPIConfig
from zuvo_core.telemetry.opentelemetry import TRACER_NAME


class ServerSpanMiddleware:
    """ASGI middleware: one SERVER span per HTTP request, covering its whole (streamed) response.

    The span continues the caller's trace when the request carries trace headers, is named
    "<METHOD> <path>", and records the response status; 5xx answers and errors mark it failed.
    """

    def __init__(self, app: Any, tracer: trace.Tracer, excluded_paths: tuple[str, ...] = ()) -> None:
        self.app = app
        self.tracer = tracer
        self.excluded_paths = frozenset(excluded_paths)

    async def __call__(self, scope: dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] != "http" or scope.get("path") in self.excluded_paths:
            await self.app(scope, receive, send)
            return
        headers = {k.decode("latin-1"): v.decode("latin-1") for k, v in scope.get("headers", [])}
        method = scope.get("method", "GET")
        path = scope.get("path", "")
        attributes = {"http.method": method, "http.target": path, "http.scheme": scope.get("scheme", "http")}
        with self.tracer.start_as_current_span(
            f"{method} {path}", context=propagate.extract(headers), kind=SpanKind.SERVER, attributes=attributes
        ) as span:

            async def traced_send(message: dict[str, Any]) -> None:
                if message["type"] == "http.response.start":
                    status = int(message.get("status", 0))
                    span.set_attribute("http.status_code", status)
                    if status >= 500:
                        span.set_status(Status(StatusCode.ERROR))
                await send(message)

            await self.app(scope, receive, traced_send)


def instrument_app(config: FastAPIConfig, provider: Any) -> None:
    """Add the server-span middleware to the application (once per application)."""
    app = config.app
    if getattr(app, "_zuvo_traced", False):
        return
    tracer = trace.get_tracer(TRACER_NAME, tracer_provider=provider)
    app.add_middleware(ServerSpanMiddleware, tracer=tracer, excluded_paths=tuple(config.excluded_paths))
    app._zuvo_traced = True
