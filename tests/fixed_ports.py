"""Tests whose servers must listen on a fixed port (the example programs' own
ports) run one at a time on a machine: `fixed_ports(8000, 8002)` holds a
machine-wide file lock, so parallel test runs wait instead of colliding, and
then checks that each port is free, failing with a clear message if not.

Nesting is allowed within one process (a fixture serving on 8000 and a test
that claims 8000 again): the lock is taken once per process, and a port that
an outer claim holds is not checked again, since its server is expected there."""

import contextlib
import fcntl
import os
import socket
import tempfile
import threading

LOCK_PATH = os.path.join(tempfile.gettempdir(), "vesk_agents-fixed-ports.lock")

# flock locks belong to an open file: a second open in the same process would
# wait for the first for ever, so the process keeps one and counts its claims.
_guard = threading.RLock()
_lock_file = None
_claims: list[set[int]] = []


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
    global _lock_file
    with _guard:
        if not _claims:
            _lock_file = open(LOCK_PATH, "a")
            fcntl.flock(_lock_file, fcntl.LOCK_EX)
        held = set().union(*_claims)
        _claims.append(set(ports))
        try:
            busy = [p for p in ports if p not in held and not port_is_free(p)]
            if busy:
                raise RuntimeError(
                    f"port(s) {', '.join(map(str, busy))} on 127.0.0.1 are in use by another "
                    "program; the example servers need them free"
                )
            yield
        finally:
            _claims.pop()
            if not _claims:
                fcntl.flock(_lock_file, fcntl.LOCK_UN)
                _lock_file.close()
                _lock_file = None
