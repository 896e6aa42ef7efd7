"""Child processes that run under a user's C locale.

CPython sets the C library's LC_CTYPE from LANG/LC_ALL at start-up, and many programs then call
`locale.setlocale(locale.LC_ALL, "")`; the C library's case, class and number functions follow it,
Python's text and number rules do not. `run_child(script, name, ...)` runs a Python script in a child
process with LANG and LC_ALL set to `name`, and returns what the script printed as JSON.

The machine may lack the locales: the `c_locale` fixture generates each one on first use with
`localedef` (the definitions come with Debian's `locales` package; no root needed) into a folder of
the test session, which the child finds through LOCPATH, and skips a locale only when it cannot be
generated there.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from bounds import scaled

# The control first: a UTF-8 locale whose rules are the "C" locale's.
NAMES = ("C.UTF-8", "tr_TR.UTF-8", "tr_TR.ISO-8859-9", "de_DE.ISO-8859-1", "de_DE.UTF-8", "fr_FR.UTF-8",
         "ps_AF.UTF-8")

_SETS_LOCALE = "import locale, sys; locale.setlocale(locale.LC_ALL, ''); sys.exit(0)"


def _environment(name: str, folder: str | None) -> dict[str, str]:
    env = {key: value for key, value in os.environ.items() if not key.startswith("LC_")}
    env.update(LANG=name, LC_ALL=name)
    if folder is not None:
        env["LOCPATH"] = folder
    return env


def _usable(env: dict[str, str]) -> bool:
    check = subprocess.run([sys.executable, "-c", _SETS_LOCALE], env=env, capture_output=True,
                           timeout=scaled(30))
    return check.returncode == 0


# name -> the environment of a child under it, or None when it cannot be had; for the whole process.
_MADE: dict[str, dict[str, str] | None] = {}


@pytest.fixture(scope="session")
def c_locale(tmp_path_factory):
    """c_locale(name) -> the environment of a child under that locale (skips when it cannot be had)."""
    folder = tmp_path_factory.getbasetemp() / "c-locales"
    folder.mkdir(exist_ok=True)
    folder = str(folder)
    made = _MADE

    def environment(name: str) -> dict[str, str]:
        if name not in made:
            made[name] = None
            installed = _environment(name, None)
            if _usable(installed):
                made[name] = installed
            else:
                language, _, charset = name.partition(".")
                generated = subprocess.run(["localedef", "-i", language, "-f", charset, os.path.join(folder, name)],
                                           capture_output=True, timeout=scaled(120))
                env = _environment(name, folder)
                if generated.returncode in (0, 1) and _usable(env):  # 1: made, with warnings
                    made[name] = env
        if made[name] is None:
            pytest.skip(f"the locale {name} is not installed and localedef cannot generate it")
        return made[name]

    return environment


def run_child(script: str, env: dict[str, str], *args: str, bound: float = 120) -> object:
    """Runs `script` with `args` as sys.argv[1:] under `env`; what it printed last, as JSON.

    The script prints ASCII JSON (json.dumps' default): a child's stdout is written in its locale's
    encoding."""
    run = subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True,
                         timeout=scaled(bound))
    stderr = run.stderr.decode("utf-8", "backslashreplace")
    assert run.returncode == 0, stderr
    lines = run.stdout.decode("ascii").splitlines()
    assert lines, stderr
    return json.loads(lines[-1])
