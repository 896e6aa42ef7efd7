"""A loopback stand-in for the hosted mem0 memory service: it answers the REST calls that the
`mem0ai` client (`mem0.MemoryClient`) makes, so memory runs end to end without a remote host.

    isolate_client()                         # before mem0 is imported: temporary MEM0_DIR, no analytics
    with Mem0Service() as service:           # or service.start() ... service.stop()
        os.environ.update(service.client_env())   # MEM0_BASE_URL, MEM0_API_KEY
                                             # (in a fixture: `with serving(monkeypatch) as service`)
        ...
        service.memories                     # what the service holds: {"id", "memory", "user_id", ...}
        service.fail = True                  # every request answers 500 from now on
        service.search_reply = [...]         # every search answers exactly this JSON
        service.stall = ticker.wait_for_ticks   # every client request waits on it before its answer
                                             # (tests/loop_ticker.py: until the client's loop has ticked)
        service.stalls                       # requests that stalled

As its own process (for programs run in subprocesses):

    python tests/mem0_service.py --port 0    # prints "mem0 service on http://127.0.0.1:<port>"
    set_failing(base_url, True); held_memories(base_url)

What it answers:
- GET  /v1/ping/              the key check the client makes when it is created (with the
                              organisation and project the client then sends along)
- POST /v1/memories/          add: each "user" message becomes one memory of the payload's user_id
                              (unless that user already has the same text)
- POST /v1/memories/search/   the user's memories, best word overlap with the query first (ties:
                              newest first), at most "limit"; a list, or {"results": [...]} with
                              shape="results"
- GET  /v1/memories/          every memory of the user_id query parameter
- GET  /_scripted/memories, POST /_scripted/fail {"fail": bool}: control from another process
With `api_key` set, a request with another "Authorization: Token ..." answers 401.
"""

from __future__ import annotations

import argparse
import atexit
import itertools
import json
import os
import re
import shutil
import signal
import tempfile
import threading
import urllib.request
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qs, urlsplit

API_KEY = "test-mem0-key"
# The client needs both from the key check before it can be used; it then sends them with every call.
ORG_ID, PROJECT_ID = "org-test", "project-test"
_client_dir: str | None = None


def isolate_client(directory: str | None = None) -> str:
    """Give mem0's client a temporary directory (MEM0_DIR; it writes its config there on import)
    and turn its analytics off (MEM0_TELEMETRY), for this process. Call before mem0 is imported;
    later calls return the same directory."""
    global _client_dir
    if _client_dir is None:
        _client_dir = directory or tempfile.mkdtemp(prefix="mem0-client-")
        if directory is None:
            atexit.register(shutil.rmtree, _client_dir, ignore_errors=True)
    os.environ["MEM0_DIR"] = _client_dir
    os.environ["MEM0_TELEMETRY"] = "False"
    return _client_dir


def _words(text: Any) -> set[str]:
    return set(re.findall(r"\w+", str(text).lower()))


class Mem0Service:
    def __init__(self, port: int = 0, *, api_key: str | None = API_KEY, shape: str = "list") -> None:
        if shape not in ("list", "results"):
            raise ValueError("shape is 'list' or 'results'")
        self.api_key = api_key
        self.shape = shape
        self.memories: list[dict[str, Any]] = []
        self.requests: list[dict[str, Any]] = []
        self.fail = False
        self.search_reply: Any = None
        self.stall: Callable[[], Any] | None = None
        self.stalls = 0
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._server = ThreadingHTTPServer(("127.0.0.1", port), self._handler())
        self.port = self._server.server_address[1]
        self.base_url = f"http://127.0.0.1:{self.port}"
        self._thread: threading.Thread | None = None

    # ------------------------------------------------------------ lifecycle

    def start(self) -> Mem0Service:
        # A short poll keeps stop() quick.
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stop answering and free the port: the service is down from here on."""
        if self._thread is not None:
            self._server.shutdown()
            self._thread = None
        self._server.server_close()

    def __enter__(self) -> Mem0Service:
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def client_env(self) -> dict[str, str]:
        """The settings that point mem0's client at this service."""
        return {"MEM0_BASE_URL": self.base_url, "MEM0_API_KEY": self.api_key or API_KEY}

    # ------------------------------------------------------------ what it holds

    def memories_of(self, user_id: str) -> list[str]:
        with self._lock:
            return [m["memory"] for m in self.memories if m["user_id"] == user_id]

    def add(self, memory: str, user_id: str) -> dict[str, Any]:
        """Store one memory directly, as if an earlier add had made it."""
        with self._lock:
            entry = {
                "id": f"mem-{next(self._ids)}",
                "memory": memory,
                "user_id": user_id,
                "metadata": None,
                "created_at": "2026-01-01T00:00:00+00:00",
            }
            self.memories.append(entry)
            return entry

    def search(self, query: str, user_id: Any, limit: int = 10) -> list[dict[str, Any]]:
        asked = _words(query)
        with self._lock:
            own = [dict(m) for m in self.memories if m["user_id"] == user_id]
        for m in own:
            m["score"] = len(asked & _words(m["memory"]))
        # Newest first, then a stable sort on the overlap.
        ranked = sorted(reversed(own), key=lambda m: -m["score"])
        return ranked[: max(int(limit), 0)]

    def _wait_out_stall(self) -> None:
        with self._lock:
            self.stalls += 1
        self.stall()

    # ------------------------------------------------------------ HTTP

    def _answer(self, method: str, path: str, query: dict[str, list[str]], body: Any) -> tuple[int, Any]:
        body = body if isinstance(body, dict) else {}
        if path == "/_scripted/memories":
            with self._lock:
                return 200, list(self.memories)
        if path == "/_scripted/fail":
            self.fail = bool(body.get("fail", True))
            return 200, {"fail": self.fail}
        if self.fail:
            return 500, {"detail": "scripted mem0 failure"}
        if method == "GET" and path == "/v1/ping/":
            return 200, {"status": "ok", "org_id": ORG_ID, "project_id": PROJECT_ID, "user_email": "tester@example.com"}
        if method == "POST" and path == "/v1/memories/":
            user_id = body.get("user_id")
            added = []
            for message in body.get("messages", []):
                if not isinstance(message, dict):
                    continue
                text = str(message.get("content", ""))
                # Like mem0, a fact the user already has is not stored twice.
                if message.get("role") == "user" and text not in self.memories_of(user_id):
                    added.append(self.add(text, user_id))
            return 200, {"results": [{"id": m["id"], "memory": m["memory"], "event": "ADD"} for m in added]}
        if method == "POST" and path == "/v1/memories/search/":
            hits = self.search_reply
            if hits is None:
                hits = self.search(body.get("query", ""), body.get("user_id"), body.get("limit", 10))
                if self.shape == "results":
                    hits = {"results": hits}
            return 200, hits
        if method == "GET" and path == "/v1/memories/":
            user_id = (query.get("user_id") or [None])[0]
            with self._lock:
                return 200, [m for m in self.memories if m["user_id"] == user_id]
        return 404, {"detail": f"no scripted answer for {method} {path}"}

    def _handler(self) -> type[BaseHTTPRequestHandler]:
        service = self

        class Handler(BaseHTTPRequestHandler):
            def _serve(self, method: str) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                body = json.loads(raw) if raw else None
                url = urlsplit(self.path)
                authorization = self.headers.get("Authorization")
                service.requests.append(
                    {"method": method, "path": url.path, "json": body, "authorization": authorization}
                )
                if (
                    service.api_key is not None
                    and not url.path.startswith("/_scripted/")
                    and authorization != f"Token {service.api_key}"
                ):
                    status, reply = 401, {"detail": "Invalid API key"}
                else:
                    if service.stall and not url.path.startswith("/_scripted/"):
                        service._wait_out_stall()
                    status, reply = service._answer(method, url.path, parse_qs(url.query), body)
                data = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self) -> None:  # noqa: N802
                self._serve("GET")

            def do_POST(self) -> None:  # noqa: N802
                self._serve("POST")

            def log_message(self, *args: Any) -> None:
                pass

        return Handler


@contextmanager
def serving(monkeypatch: Any, **options: Any) -> Iterator[Mem0Service]:
    """A running service with the client pointed at it through `monkeypatch`'s environment,
    for fixtures: ``with serving(monkeypatch) as service: yield service``."""
    with Mem0Service(**options) as service:
        for name, value in service.client_env().items():
            monkeypatch.setenv(name, value)
        yield service


# ---------------------------------------------------------------- control from another process


def _control(base_url: str, path: str, body: Any = None) -> Any:
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(base_url + path, data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read())


def set_failing(base_url: str, fail: bool) -> None:
    """Make a service (in any process) answer 500 to every client request, or stop doing so."""
    _control(base_url, "/_scripted/fail", {"fail": fail})


def held_memories(base_url: str) -> list[dict[str, Any]]:
    """Every memory a service (in any process) holds."""
    return _control(base_url, "/_scripted/memories")


def main() -> None:
    parser = argparse.ArgumentParser(description="Scripted mem0 REST service on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--api-key", default=API_KEY, help="the key clients must send")
    parser.add_argument("--shape", choices=("list", "results"), default="list", help="how searches answer")
    args = parser.parse_args()
    service = Mem0Service(args.port, api_key=args.api_key, shape=args.shape)
    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    signal.signal(signal.SIGINT, lambda *_: stopped.set())
    with service:
        print(f"mem0 service on {service.base_url}", flush=True)
        while not stopped.wait(0.5):
            pass


if __name__ == "__main__":
    main()
