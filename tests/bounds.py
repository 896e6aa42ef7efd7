"""The bounds of the tests' waits, scaled to the build under test.

A wait of a test (for a child server to listen, for a run to end, for an answer) must hold on the
slowest machine CI runs on: two cores, under the sanitizer build, which is several times slower
than the plain build. Each bound is written as what it needs on the plain build on such a machine
and passed through `scaled`, which stretches it for a sanitized run (VESK_SANITIZED=1 in the
environment, as `make test-sanitized` sets it for the run and its children).

A bound only ends a wait that has gone wrong; no test passes or fails by how fast it is.
"""

import os

# How many times slower a sanitized run may be than a plain one on the same machine.
SANITIZED_SLOWDOWN = 5.0


def slowdown() -> float:
    """The factor by which this run's waits are stretched."""
    return SANITIZED_SLOWDOWN if os.environ.get("VESK_SANITIZED") == "1" else 1.0


def scaled(seconds: float) -> float:
    """A bound of `seconds` on the plain build, stretched to this run's build."""
    return seconds * slowdown()
