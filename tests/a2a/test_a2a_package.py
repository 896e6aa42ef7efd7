"""The package vesk_agents.a2a: the artifact vocabulary of its types module, re-exported."""

import subprocess
import sys

import vesk_agents.a2a as package
from vesk_agents.a2a import types

from bounds import scaled


def test_the_package_exports_exactly_the_four_artifact_names():
    assert package.__doc__ == "This module contains the A2A implementation."
    assert package.__all__ == ["ArtifactType", "MimeType", "get_mime_type_from_filename",
                               "get_extension_from_mime_type"]
    namespace = {}
    exec("from vesk_agents.a2a import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(package.__all__)
    for name in package.__all__:
        assert getattr(package, name) is getattr(types, name)


def test_loading_the_package_loads_the_types_module_only():
    code = "import sys, vesk_agents.a2a; print(sorted(m for m in sys.modules if m.startswith('vesk_agents.a2a')))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=scaled(120))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['vesk_agents.a2a', 'vesk_agents.a2a.types']"
