"""The fixed-port lock of tests/fixed_ports.py, as the workers of a parallel run
meet it: another process waits for a claimed port only, and nesting in one
process takes each lock once."""

from __future__ import annotations

import pathlib
import socket
import subprocess
import sys

import pytest

from bounds import scaled
import fixed_ports as fp

# Run in another process: tries each lock without waiting and says which are held.
PROBE = """
import fcntl, sys
for path in sys.argv[1:]:
    with open(path, "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            print("free")
        except BlockingIOError:
            print("held")
"""


def probe(*paths: str) -> list[str]:
    done = subprocess.run([sys.executable, "-c", PROBE, *paths], capture_output=True, text=True, timeout=scaled(60),
                          check=True)
    return done.stdout.split()


@pytest.fixture
def two_ports():
    """Two port numbers nothing listens on (no other test claims them)."""
    sockets = [socket.socket() for _ in range(2)]
    for sock in sockets:
        sock.bind(("127.0.0.1", 0))
    ports = sorted(sock.getsockname()[1] for sock in sockets)
    for sock in sockets:
        sock.close()
    yield ports
    for port in ports:
        pathlib.Path(fp.port_lock_path(port)).unlink(missing_ok=True)


def test_a_claim_holds_its_ports_from_other_processes_and_releases_them(two_ports):
    low, high = two_ports
    with fp.fixed_ports(low):
        # The whole-range lock is held shared, so a checkout locking all ports waits too.
        assert probe(fp.port_lock_path(low), fp.port_lock_path(high), fp.RANGE_LOCK_PATH) == ["held", "free", "held"]
        with fp.fixed_ports(low, high):
            assert probe(fp.port_lock_path(high)) == ["held"]
        assert probe(fp.port_lock_path(high)) == ["free"]
    assert probe(fp.port_lock_path(low)) == ["free"]


def test_a_nested_claim_of_a_lower_port_is_refused_and_loses_nothing(two_ports):
    low, high = two_ports
    with fp.fixed_ports(high):
        with pytest.raises(RuntimeError, match="a nested claim may add only higher ports"):
            with fp.fixed_ports(low):
                pass
        assert probe(fp.port_lock_path(low), fp.port_lock_path(high)) == ["free", "held"]


def test_a_port_in_use_is_named(two_ports):
    low, _ = two_ports
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", low))
        listener.listen()
        with pytest.raises(RuntimeError, match=f"port\\(s\\) {low} on 127.0.0.1 are in use"):
            with fp.fixed_ports(low):
                pass
    assert probe(fp.port_lock_path(low)) == ["free"]


def test_a_free_port_lies_below_the_kernels_own_and_stays_held_by_this_process():
    low = int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    first, second = fp.free_port(), fp.free_port()
    assert first != second and first < low and second < low
    assert probe(fp.port_lock_path(first), fp.port_lock_path(second)) == ["held", "held"]
    assert fp.port_is_free(first) and fp.port_is_free(second)
