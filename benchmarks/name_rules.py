"""Name rules: the package's C++ rules against a pure-Python version of the same rules.

Both versions have the same shape (a facade over per-provider rule classes whose steps are
methods looked up on the instance), are checked to give equal results on the corpus, and are
timed in the same process. Prints the time per name of each and the ratio Python / C++.
"""

import logging
import re
import timeit
from abc import ABC, abstractmethod

from vesk_agents.utils.metadata_helper import _format_name
from vesk_agents.utils.name_preprocessor import NamePreprocessor

python_logger = logging.getLogger("benchmark.python_name_rules")


class PyBase(ABC):
    def regex_substitute(self, name, regex, replacement):
        return re.sub(regex, replacement, name)

    def clean_up_name(self, name):
        name = self.regex_substitute(name, r"_{2,}", "_")
        name = name.rstrip("_")
        return name if name else "_"

    @abstractmethod
    def sanitize_agent_name(self, name): ...

    @abstractmethod
    def sanitize_tool_name(self, name): ...


class PyGoogle(PyBase):
    NAME_SETTINGS = {
        "tool": {"prefix_fix": "Tool_", "regex": r"[^a-zA-Z0-9_-]"},
        "agent": {"prefix_fix": "Agent_", "regex": r"\W"},
    }
    CUT_OFF_INDEX = 63

    def _ensure_name_starts_with_letter_or_underscore(self, prefix_fix, name):
        if name and (name[0].isalpha() or name[0] == "_"):
            return name
        python_logger.warning(f"Invalid agent name: {name}. Agent name should start with a letter or an underscore.")
        return self._ensure_name_starts_with_letter_or_underscore("_", prefix_fix) + name

    def _common_process(self, name_type, name):
        settings = self.NAME_SETTINGS[name_type]
        name = self._ensure_name_starts_with_letter_or_underscore(settings["prefix_fix"], name)
        name = self.regex_substitute(name, settings["regex"], "_")
        return self.clean_up_name(name)

    def sanitize_agent_name(self, name):
        return self._common_process("agent", name)

    def sanitize_tool_name(self, name):
        return self._common_process("tool", name)[: self.CUT_OFF_INDEX]


class PyOpenAI(PyBase):
    CUT_OFF_INDEX = 64

    def sanitize_agent_name(self, name):
        return name

    def sanitize_tool_name(self, name):
        name = self.regex_substitute(name, r"[^a-zA-Z0-9_-]", "_")
        name = self.clean_up_name(name)
        return name[: self.CUT_OFF_INDEX]


class PyFacade:
    PROVIDER_TO_NAME_PREPROCESSOR_MAP = {"openai": PyOpenAI, "openai-compatible": PyOpenAI, "google": PyGoogle}

    def __init__(self, provider):
        self.provider = provider
        self.preprocessor = self.PROVIDER_TO_NAME_PREPROCESSOR_MAP.get(provider, PyGoogle)()

    def sanitize_agent_name(self, name):
        return self.preprocessor.sanitize_agent_name(name)

    def sanitize_tool_name(self, name):
        return self.preprocessor.sanitize_tool_name(name)


def py_format_name(name, remove_delegate_prefix=False):
    if remove_delegate_prefix:
        name = name.replace("delegate_to_", "")
    name = name.replace("_", " ")
    if name == name.lower():
        return " ".join(word.capitalize() for word in name.split())
    name = re.sub(r"(?<=[a-z0-9])(?=[A-Z])", " ", name)
    name = re.sub(r"(?<=[A-Z])(?=[A-Z][a-z])", " ", name)
    return " ".join(word if word.isupper() else word.capitalize() for word in name.split())


CORPUS = [
    "get_weather", "search web", "calculate-BMI", "delegate_to_WeatherAgent", "Research Agent",
    "1st tool", "fetch_XMLData", "my__tool__", "Café Agent", "天气查询", "convert currency (USD→EUR)",
    "x" * 80, "  lead", "a.b.c", "StockPriceTool", "pr_review_v2",
]  # fmt: skip


def per_name(fn, rounds):
    def run():
        for name in CORPUS:
            fn(name)

    best = min(timeit.repeat(run, number=rounds, repeat=5))
    return best / (rounds * len(CORPUS))


def compare(label, cpp, python, rounds=2000):
    for name in CORPUS:
        assert cpp(name) == python(name), (label, name)
    cpp_time = per_name(cpp, rounds)
    py_time = per_name(python, rounds)
    ratio = py_time / cpp_time
    print(f"{label:<28} C++ {cpp_time * 1e9:8.0f} ns   Python {py_time * 1e9:8.0f} ns   ratio {ratio:5.2f}")
    return ratio


def main():
    # The first-character warning would dominate both sides; silence it equally.
    logging.disable(logging.WARNING)
    ratios = []
    for provider in ("google", "openai"):
        cpp, python = NamePreprocessor(provider), PyFacade(provider)
        ratios.append(compare(f"{provider} sanitize_tool_name", cpp.sanitize_tool_name, python.sanitize_tool_name))
        ratios.append(compare(f"{provider} sanitize_agent_name", cpp.sanitize_agent_name, python.sanitize_agent_name))
    ratios.append(compare("display name (_format_name)", _format_name, py_format_name))
    geometric = 1.0
    for r in ratios:
        geometric *= r
    print(f"name rules: Python / C++ time ratio (geometric mean) {geometric ** (1 / len(ratios)):.2f}")


if __name__ == "__main__":
    main()
