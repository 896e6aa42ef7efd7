"""The package vesk_agents.utils.langgraph: its exports, and that importing it loads only the converter."""

import os
import subprocess
import sys

import vesk_agents.utils.langgraph as langgraph
from vesk_agents.utils.langgraph import converter


def test_exports():
    assert langgraph.__all__ == [
        "convert_vesk_tool_call_to_langchain_tool_call",
        "convert_langchain_tool_call_to_vesk_tool_call",
        "convert_lm_output_to_langchain_message",
        "convert_langchain_messages_to_vesk_messages",
    ]
    for name in langgraph.__all__:
        assert getattr(langgraph, name) is getattr(converter, name)
    assert langgraph.__path__ is not None


def test_importing_the_package_loads_only_the_converter():
    code = (
        "import sys, vesk_agents.utils.langgraph as p; "
        "print(sorted(m for m in sys.modules if m.startswith('vesk_agents.utils.langgraph')))"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "['vesk_agents.utils.langgraph', 'vesk_agents.utils.langgraph.converter']"
