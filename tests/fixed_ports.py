"""Tests whose servers must listen on a fixed port (the example programs' own
ports) run one at a time on a machine: `fixed_ports(8000, 8002)` holds a
machine-wide file lock, so parallel test runs wait instead of colliding, and
then checks that each port is free, failing with a clear message if not."""

import contextlib
import fcntl
import os
import socket
import tempfile

LOCK_PATH = os.path.join(tempfile.gettempdir(), "vesk_agents-fixed-ports.lock")


def port_is_free(port: int, host: str = "127.0.0.1") -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((host, port))
        except OSError:
            return False
    return True


@contextlib.contextmanager
def fixed_ports(*ports: int):
    with open(LOCK_PATH, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            busy = [p for p in ports if not port_is_free(p)]
            if busy:
                raise RuntimeError(
                    f"port(s) {', '.join(map(str, busy))} on 127.0.0.1 are in use by another "
                    "program; the example servers need them free"
                )
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
