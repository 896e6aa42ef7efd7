"""Tests whose servers must listen on a fixed port (the example programs' own
ports) take turns on a machine: `fixed_ports(8000, 8002)` holds a machine-wide
file lock for each port, so parallel test runs (the workers of one run, or the
runs of several work trees) wait for those ports instead of colliding, while
tests on other ports go on. It then checks that each port is free, failing
with a clear message if not.

Every claim also holds the shared lock of the old whole-range lock file, which
a checkout that still locks all ports at once takes exclusively: the two kinds
of claim exclude each other on one machine.

Nesting is allowed within one process (a fixture serving on 8000 and a test
that claims 8000 again): each lock is taken once per process, and a port that
an outer claim holds is not checked again, since its server is expected there.
Locks are taken in increasing port order, so no two processes can each wait for
a lock the other holds; a nested claim may add only ports above those already held (claim the
others with them in the outer call).

A server started in a child process that is told its port cannot be handed a
bound socket, and a port found free by binding port 0 is free only until the
socket closes: the kernel hands the same port to the next socket that binds
port 0 or connects out, and a parallel run makes many. `free_port()` gives a
port below the kernel's range for those, under the same per-port lock, held
for the rest of the process, so no other test can take it."""

import contextlib
import fcntl
import os
import random
import socket
import tempfile
import threading

LOCK_DIR = tempfile.gettempdir()
RANGE_LOCK_PATH = os.path.join(LOCK_DIR, "vesk_agents-fixed-ports.lock")

# flock locks belong to an open file: a second open in the same process would
# wait for the first for ever, so the process keeps one open file per lock, and
# the claim that took a lock is the one that releases it.
_guard = threading.RLock()
_range_lock = None
_port_locks: dict[int, object] = {}
_free_port_locks: list[object] = []


def port_lock_path(port: int) -> str:
    return os.path.join(LOCK_DIR, f"vesk_agents-fixed-port-{port}.lock")


def port_is_free(port: int, host: str = "127.0.0.1") -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((host, port))
        except OSError:
            return False
    return True


def _locked(path: str, mode: int):
    lock = open(path, "a")
    try:
        fcntl.flock(lock, mode)
    except BaseException:
        lock.close()
        raise
    return lock


def _unlock(lock) -> None:
    fcntl.flock(lock, fcntl.LOCK_UN)
    lock.close()


@contextlib.contextmanager
def fixed_ports(*ports: int):
    global _range_lock
    with _guard:
        held = set(_port_locks)
        new = sorted(set(ports) - held)
        if held and new and new[0] < max(held):
            raise RuntimeError(
                f"fixed_ports({', '.join(map(str, ports))}) inside a claim of {', '.join(map(str, sorted(held)))}: "
                "a nested claim may add only higher ports; claim the others in the outer call"
            )
        taken: list[int] = []
        took_range = False
        try:
            if _range_lock is None:
                _range_lock = _locked(RANGE_LOCK_PATH, fcntl.LOCK_SH)
                took_range = True
            for port in new:
                _port_locks[port] = _locked(port_lock_path(port), fcntl.LOCK_EX)
                taken.append(port)
            busy = [p for p in new if not port_is_free(p)]
            if busy:
                raise RuntimeError(
                    f"port(s) {', '.join(map(str, busy))} on 127.0.0.1 are in use by another "
                    "program; the example servers need them free"
                )
            yield
        finally:
            for port in reversed(taken):
                _unlock(_port_locks.pop(port))
            if took_range:
                _unlock(_range_lock)
                _range_lock = None


def _ports_below_the_kernels_range() -> range:
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            low = int(ports.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    return range(max(10000, low - 12000), low)


def free_port() -> int:
    """A port of 127.0.0.1 that nothing listens on and that no other test, of this run or
    another, is given while this process lives."""
    candidates = list(_ports_below_the_kernels_range())
    random.shuffle(candidates)
    with _guard:
        for port in candidates:
            if port in _port_locks:
                continue
            lock = open(port_lock_path(port), "a")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                lock.close()
                continue
            if port_is_free(port):
                _free_port_locks.append(lock)
                return port
            _unlock(lock)
    raise RuntimeError("no free port on 127.0.0.1 below the kernel's range for outgoing connections")
