"""The package of the name rules: its exports and its load order."""

import subprocess
import sys

import vesk_agents.utils.name_preprocessor as package
from vesk_agents.utils.name_preprocessor import (
    BaseNamePreprocessor,
    GoogleNamePreprocessor,
    NamePreprocessor,
    OpenAINamePreprocessor,
)
from vesk_agents.utils.name_preprocessor import base_name_preprocessor, google_name_preprocessor
from vesk_agents.utils.name_preprocessor import name_preprocessor, openai_name_preprocessor

from bounds import scaled


def test_exports():
    assert package.__all__ == ["GoogleNamePreprocessor", "OpenAINamePreprocessor", "BaseNamePreprocessor",
                               "NamePreprocessor"]  # fmt: skip
    assert BaseNamePreprocessor is base_name_preprocessor.BaseNamePreprocessor
    assert GoogleNamePreprocessor is google_name_preprocessor.GoogleNamePreprocessor
    assert OpenAINamePreprocessor is openai_name_preprocessor.OpenAINamePreprocessor
    assert NamePreprocessor is name_preprocessor.NamePreprocessor
    assert [n for n in vars(package) if n.endswith("NamePreprocessor")] == [
        "BaseNamePreprocessor", "GoogleNamePreprocessor", "NamePreprocessor", "OpenAINamePreprocessor",
    ]  # fmt: skip


def test_modules_and_their_loggers():
    assert not hasattr(base_name_preprocessor, "logger")
    for module in (google_name_preprocessor, name_preprocessor, openai_name_preprocessor):
        assert module.logger.name == module.__name__
    assert name_preprocessor.GoogleNamePreprocessor is GoogleNamePreprocessor


def test_any_module_loads_first():
    # Each module can be the first one imported: the package binds the base
    # class before it loads the rule modules.
    for module in ("google_name_preprocessor", "openai_name_preprocessor", "name_preprocessor"):
        code = (
            f"from vesk_agents.utils.name_preprocessor.{module} import *; "
            "from vesk_agents.utils.name_preprocessor.name_preprocessor import NamePreprocessor; "
            "print(NamePreprocessor('openai').sanitize_tool_name('a b'))"
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=scaled(120))
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "a_b"
