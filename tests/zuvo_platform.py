"""A scripted connector platform on 127.0.0.1 that speaks the HTTP API of `zuvo_connectors`.

    with running_platform() as platform:          # or the `zuvo_platform` fixture (see the end)
        platform.modules = ["github", "twitter"]
        platform.tools["twitter"] = [tool_spec("search_tweets", endpoint="tweet_search")]
        platform.cursor_pages("github", "list_projects", [[{"id": 1}, {"id": 2}], [{"id": 3}]])
        platform.page_pages("github", "list_issues", [[{"n": 1}], [{"n": 2}]])
        platform.respond("github", "get_pull", {"data": {"number": 7}})
        platform.fail("github", "get_pull", status=503, times=2)    # the next two requests fail
        ZuvoConnector(api_base_url=platform.url, api_key=platform.api_key).execute("github", "get_pull")
        platform.requests                               # every request, in order (method, path, body)

Endpoint answers, per (app, endpoint), are chosen in this order: a pending failure, then a
responder set by `respond` (a fixed response mapping, or a function of the request body), then
pages set by `cursor_pages` / `page_pages` (chosen by the request's "cursor" or "page"). An
endpoint with nothing scripted answers 404. Requests without the platform's key get 401.
"""

from __future__ import annotations

import contextlib
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

import pytest
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

from loopback_http import serve_app

API_KEY = "zuvo-test-key"


@dataclass
class PlatformRequest:
    method: str
    path: str
    body: Any
    authorized: bool


def tool_spec(name: str, endpoint: str | None = None, description: str = "", properties: dict | None = None,
              required: list[str] | None = None) -> dict[str, Any]:
    """One tool listing as the platform lists it for an app."""
    schema: dict[str, Any] = {"type": "object", "properties": properties or {}}
    if required:
        schema["required"] = required
    return {"name": name, "endpoint": endpoint or name, "description": description or f"Run {name}.",
            "input_schema": schema}


@dataclass
class _Failure:
    status: int
    times: int
    body: Any = field(default_factory=lambda: {"error": "scripted failure"})


class ZuvoPlatform:
    """The scripted platform's state; change it between requests, read what was asked."""

    def __init__(self) -> None:
        self.url = ""
        self.api_key = API_KEY
        self.lock = threading.Lock()
        self.reset()

    def reset(self) -> None:
        """Forget every script and every recorded request."""
        with self.lock:
            self.modules: list[str] = []
            self.tools: dict[str, list[dict[str, Any]]] = {}
            self.requests: list[PlatformRequest] = []
            self._responders: dict[tuple[str, str], Callable[[dict[str, Any]], Any]] = {}
            self._failures: dict[tuple[str, str], list[_Failure]] = {}

    # ------------------------------------------------------------ scripting

    def respond(self, app: str, endpoint: str, response: dict[str, Any] | Callable[[dict[str, Any]], Any]) -> None:
        """Answer every request of the endpoint with `response` (or `response(body)`)."""
        self._responders[(app, endpoint)] = response if callable(response) else (lambda _body: response)

    def cursor_pages(self, app: str, endpoint: str, pages: list[list[Any]], cursors: list[str] | None = None) -> None:
        """Serve `pages` of items with cursor pagination: page k (from 0) is asked with the cursor
        that page k-1 gave as "forwards_cursor" (default "c<k>"); a request without a cursor gets
        page 0; the last page has "has_next" false."""
        cursors = cursors or [f"c{k}" for k in range(1, len(pages))]
        by_cursor = {None: 0, **{cursor: k + 1 for k, cursor in enumerate(cursors)}}

        def answer(body: dict[str, Any]) -> Any:
            k = by_cursor.get(body.get("cursor"))
            if k is None or k >= len(pages):
                return 400, {"error": f"unknown cursor {body.get('cursor')!r}"}
            meta: dict[str, Any] = {"has_next": k + 1 < len(pages)}
            if k + 1 < len(pages):
                meta["forwards_cursor"] = cursors[k]
            return {"0": {"page": k}, "data": pages[k], "meta": meta}

        self.respond(app, endpoint, answer)

    def page_pages(self, app: str, endpoint: str, pages: list[list[Any]]) -> None:
        """Serve `pages` of items with page numbers: "page" n (default 1) gets pages[n-1]."""

        def answer(body: dict[str, Any]) -> Any:
            n = body.get("page", 1)
            if not isinstance(n, int) or not 1 <= n <= len(pages):
                return 400, {"error": f"no page {n!r}"}
            return {"0": {"page": n}, "data": pages[n - 1], "meta": {"has_next": n < len(pages), "page": n}}

        self.respond(app, endpoint, answer)

    def fail(self, app: str, endpoint: str, status: int = 503, times: int = 1, body: Any = None) -> None:
        """Make the next `times` requests of the endpoint answer `status`."""
        failure = _Failure(status, times) if body is None else _Failure(status, times, body)
        self._failures.setdefault((app, endpoint), []).append(failure)

    # ------------------------------------------------------------ reading

    def endpoint_requests(self, app: str, endpoint: str) -> list[Any]:
        """The bodies of the requests made to one endpoint, in order."""
        path = f"/connectors/{app}/{endpoint}"
        return [r.body for r in self.requests if r.method == "POST" and r.path == path]

    # ------------------------------------------------------------ serving

    def _failure(self, key: tuple[str, str]) -> _Failure | None:
        pending = self._failures.get(key)
        if not pending:
            return None
        failure = pending[0]
        failure.times -= 1
        if failure.times <= 0:
            pending.pop(0)
        return failure

    async def _handle(self, request: Request) -> Response:
        raw = await request.body()
        body: Any = None
        if raw:
            try:
                body = await request.json()
            except ValueError:
                body = raw.decode(errors="replace")
        authorized = request.headers.get("authorization") == f"Bearer {self.api_key}"
        with self.lock:
            self.requests.append(PlatformRequest(request.method, request.url.path, body, authorized))
        if not authorized:
            return JSONResponse({"error": "invalid api key"}, status_code=401)
        parts = request.url.path.strip("/").split("/")
        if request.method == "GET" and parts == ["connectors"]:
            return self._answer(self.MODULES, lambda _b: {"modules": list(self.modules)}, body)
        if request.method == "GET" and len(parts) == 3 and parts[0] == "connectors" and parts[2] == "tools":
            app = parts[1]
            return self._answer(self.tools_key(app), lambda _b: {"tools": list(self.tools.get(app, []))}, body)
        if request.method == "POST" and len(parts) == 3 and parts[0] == "connectors":
            key = (parts[1], parts[2])
            return self._answer(key, self._responders.get(key), body if isinstance(body, dict) else {})
        return JSONResponse({"error": "not found"}, status_code=404)

    def _answer(self, key: tuple[str, str], responder: Callable[[Any], Any] | None, body: Any) -> Response:
        failure = self._failure(key)
        if failure is not None:
            return JSONResponse(failure.body, status_code=failure.status)
        if responder is None:
            return JSONResponse({"error": f"nothing scripted for {key[0]}/{key[1]}"}, status_code=404)
        answer = responder(body)
        if isinstance(answer, tuple):
            status, answer = answer
            return JSONResponse(answer, status_code=status)
        return JSONResponse(answer)

    # Failures and listings of the two GET routes are scripted under these keys.
    MODULES = ("", "modules")

    @staticmethod
    def tools_key(app: str) -> tuple[str, str]:
        return (app, "tools")

    def fail_listing(self, status: int = 503, times: int = 1) -> None:
        """Make the next `times` app listings answer `status`."""
        self.fail(*self.MODULES, status=status, times=times)

    def fail_tools(self, app: str, status: int = 503, times: int = 1) -> None:
        """Make the next `times` tool listings of `app` answer `status`."""
        self.fail(*self.tools_key(app), status=status, times=times)


@contextlib.contextmanager
def running_platform() -> Iterator[ZuvoPlatform]:
    """Serve a fresh scripted platform on a free port of 127.0.0.1 for the block."""
    platform = ZuvoPlatform()
    app = Starlette(routes=[Route("/{path:path}", platform._handle, methods=["GET", "POST"])])
    with serve_app(app, "the scripted connector platform") as url:
        platform.url = url
        yield platform


# Fixtures for a conftest: `from zuvo_platform import zuvo_platform, zuvo_platform_server`.
@pytest.fixture(scope="session")
def zuvo_platform_server() -> Iterator[ZuvoPlatform]:
    """One scripted platform for the whole session."""
    with running_platform() as platform:
        yield platform


@pytest.fixture
def zuvo_platform(zuvo_platform_server: ZuvoPlatform) -> ZuvoPlatform:
    """The session's platform with no scripts and no recorded requests."""
    zuvo_platform_server.reset()
    return zuvo_platform_server
