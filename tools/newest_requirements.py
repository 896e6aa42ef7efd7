"""Write requirements-newest.txt: the newest platform releases that the dependency ranges admit.

The ranges are the package's (pyproject.toml) and the siblings' (siblings/*/pyproject.toml),
resolved together with the test tools (requirements-dev.txt) by pip, as a user's install of the
package beside those tools would resolve them. The file pins the same packages as
requirements.txt, in its order, so the two sets differ only in their releases.

    python3.11 tools/newest_requirements.py     # needs Python 3.11 and the package index
"""

from __future__ import annotations

import json
import pathlib
import re
import subprocess
import sys
import tempfile
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent
HEADER = """\
# The newest releases that the package's dependency ranges (pyproject.toml) admit, pinned: the second
# set the suite runs on (make test DEPS=newest). Remade by tools/newest_requirements.py.
"""
PINNED = re.compile(r"^([A-Za-z0-9_.\-]+)==(\S+)")
SIBLINGS = sorted(p.parent.name for p in (ROOT / "siblings").glob("*/pyproject.toml"))


def normalized(name: str) -> str:
    """A distribution's name as pip's report gives it and the pins may not (case, `_` for `-`)."""
    return name.lower().replace("_", "-")


def declared_ranges() -> list[str]:
    """Every range the package and its siblings declare, the siblings themselves left out."""
    ranges = []
    for path in [ROOT / "pyproject.toml", *sorted((ROOT / "siblings").glob("*/pyproject.toml"))]:
        for requirement in tomllib.loads(path.read_text())["project"]["dependencies"]:
            name = re.split(r"[<>=!~ \[;]", requirement, maxsplit=1)[0]
            if name not in SIBLINGS:
                ranges.append(requirement)
    return ranges


def resolve(requirements: list[str]) -> dict[str, str]:
    """The releases pip would install for the requirements into an empty environment."""
    with tempfile.TemporaryDirectory() as tmp:
        listed = pathlib.Path(tmp) / "requirements.txt"
        listed.write_text("\n".join(requirements) + "\n")
        report = pathlib.Path(tmp) / "report.json"
        subprocess.run(
            [sys.executable, "-m", "pip", "install", "-q", "--dry-run", "--ignore-installed",
             "--report", str(report), "-r", str(listed), "-r", str(ROOT / "requirements-dev.txt")],
            check=True,
        )
        installs = json.loads(report.read_text())["install"]
    return {normalized(item["metadata"]["name"]): item["metadata"]["version"] for item in installs}


def main() -> None:
    if sys.version_info[:2] != (3, 11):
        sys.exit("run this with Python 3.11, the package's Python")
    versions = resolve(declared_ranges())
    tested = (ROOT / "requirements.txt").read_text().splitlines(keepends=True)
    while tested and tested[0].startswith("#"):  # the tested set's own heading
        tested.pop(0)
    lines = [HEADER]
    for line in tested:
        pinned = PINNED.match(line)
        if pinned:
            lines.append(f"{pinned.group(1)}=={versions[normalized(pinned.group(1))]}\n")
        else:
            lines.append(line)
    (ROOT / "requirements-newest.txt").write_text("".join(lines))


if __name__ == "__main__":
    main()
