"""Served A2A applications on 127.0.0.1 for the executor tests.

`serve(target)` serves an agent (through its `to_a2a(card)`) or an executor (through the A2A SDK's
own application) under uvicorn on the shared test server loop of ``a2a_servers``, and returns the
running server with its `card`, `url`, the request bodies received and the executor.
"""

from __future__ import annotations

from typing import Any

import a2a_servers


def serve(target: Any, name: str = "Served Agent") -> a2a_servers.A2AServer:
    return a2a_servers.A2AServer(target, name=name, description="An agent served over A2A.").start()
