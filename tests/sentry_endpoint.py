"""A loopback stand-in for the Sentry error-tracking service: it takes the envelopes the Sentry
SDK posts and keeps their items, so tests see exactly what error tracking would receive.

    with SentryEndpoint() as endpoint:
        os.environ["SENTRY_DSN"] = endpoint.dsn      # http://public@127.0.0.1:<port>/1
        ...; sentry_sdk.flush()
        endpoint.events()         # the "event" payloads (errors, messages)
        endpoint.transactions()   # the "transaction" payloads (traces)
"""

from __future__ import annotations

import gzip
import json
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


def parse_envelope(body: bytes) -> tuple[dict[str, Any], list[tuple[dict[str, Any], Any]]]:
    """(envelope header, [(item header, item payload)]) of one Sentry envelope."""
    lines = body.split(b"\n")
    header = json.loads(lines[0])
    items = []
    position = 1
    while position < len(lines):
        if not lines[position].strip():
            position += 1
            continue
        item_header = json.loads(lines[position])
        position += 1
        raw = lines[position] if position < len(lines) else b""
        position += 1
        try:
            payload: Any = json.loads(raw)
        except ValueError:
            payload = raw
        items.append((item_header, payload))
    return header, items


class SentryEndpoint:
    def __init__(self, project: str = "1") -> None:
        self.project = project
        self.envelopes: list[tuple[dict[str, Any], list[tuple[dict[str, Any], Any]]]] = []
        self.paths: list[str] = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self) -> None:  # noqa: N802
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                encoding = self.headers.get("Content-Encoding", "")
                if encoding == "gzip":
                    body = gzip.decompress(body)
                elif encoding == "deflate":
                    body = zlib.decompress(body)
                outer.paths.append(self.path)
                outer.envelopes.append(parse_envelope(body))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args: Any) -> None:
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self.dsn = f"http://public@127.0.0.1:{self.port}/{project}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self) -> SentryEndpoint:
        self._thread.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self._server.shutdown()
        self._server.server_close()

    def items(self, item_type: str) -> list[Any]:
        return [payload for _, items in self.envelopes for header, payload in items if header.get("type") == item_type]

    def events(self) -> list[dict[str, Any]]:
        return self.items("event")

    def transactions(self) -> list[dict[str, Any]]:
        return self.items("transaction")
