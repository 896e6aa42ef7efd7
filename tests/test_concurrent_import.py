"""A package module imported by another thread while the package itself imports is the package's own.

Installed, every module has a folder of its own holding its stubs. Python's path finder would take such
a folder for a namespace package, so the package's finder must be in place before another thread can
see the package in sys.modules; an empty module caught there would stay for the rest of the process.
"""
import os
import subprocess
import sys
import textwrap

from bounds import scaled

import vesk_agents

CHILD = textwrap.dedent("""
    import importlib, sys, threading

    names = ["vesk_agents.agent", "vesk_agents.utils"]
    got = {}

    def first_import(name):
        while "vesk_agents" not in sys.modules:
            pass
        try:
            module = importlib.import_module(name)
            got[name] = (module.__spec__.origin, hasattr(module, "__all__"))
        except Exception as exc:
            got[name] = repr(exc)

    threads = [threading.Thread(target=first_import, args=(name,)) for name in names]
    for thread in threads:
        thread.start()
    import vesk_agents
    for thread in threads:
        thread.join()
    for name in names:
        print(name, got[name] == (vesk_agents.__file__, True), got[name])
    from vesk_agents.agent import LangGraphReactAgent
    from vesk_agents.utils import LoggerManager
    print("imported")
""")


def installed_layout(root):
    """The package folder as an install lays it out: the extension, and a stub folder per module."""
    package = root / "vesk_agents"
    package.mkdir()
    os.symlink(vesk_agents.__file__, package / os.path.basename(vesk_agents.__file__))
    for name in vesk_agents._runtime.modules():
        folder = root.joinpath(*name.split("."))
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "__init__.pyi").touch()
    return root


def test_modules_imported_while_the_package_imports_are_its_own(tmp_path):
    root = installed_layout(tmp_path)
    path = os.pathsep.join([str(root), *sys.path])
    for _ in range(3):
        run = subprocess.run([sys.executable, "-W", "ignore", "-c", CHILD], capture_output=True, text=True,
                             timeout=scaled(120), env={**os.environ, "PYTHONPATH": path})
        assert run.returncode == 0, run.stderr
        lines = run.stdout.splitlines()
        assert len(lines) == 3 and all(" True " in line for line in lines[:2]), run.stdout
        assert lines[-1] == "imported"
