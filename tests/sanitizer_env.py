"""The settings of a sanitized run (`make test-sanitized`) that a child process needs.

A child that imports the sanitized build needs the sanitizer runtimes preloaded
and the same options (reports go to the run's folder). Children inherit the
environment, except where it is filtered: the MCP SDK passes a stdio server only
a few variables. Where a test or an example program hands such a child the
build's import path, it hands these variables over too; a child without
either imports the release build installed in the environment.
"""

import os

VARIABLES = (
    "LD_PRELOAD",
    "PYTHONMALLOC",
    "PYCRYPTODOME_DISABLE_DEEPBIND",
    "ASAN_OPTIONS",
    "UBSAN_OPTIONS",
    "VESK_SANITIZED",
)


def passed_on() -> dict[str, str]:
    """The variables of a sanitized run that are set here (none in a plain run)."""
    return {name: os.environ[name] for name in VARIABLES if name in os.environ}
