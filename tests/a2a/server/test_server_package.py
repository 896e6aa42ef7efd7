"""The package vesk_agents.a2a.server: the two concrete executors, in export order."""

import subprocess
import sys

import vesk_agents.a2a.server as package
from vesk_agents.a2a.server.google_adk_executor import GoogleADKExecutor
from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor

from bounds import scaled


def test_the_package_exports_the_executors_in_order():
    assert package.__all__ == ["LangGraphA2AExecutor", "GoogleADKExecutor"]
    assert package.LangGraphA2AExecutor is LangGraphA2AExecutor
    assert package.GoogleADKExecutor is GoogleADKExecutor
    assert not hasattr(package, "BaseA2AExecutor") and not hasattr(package, "StatusUpdateParams")


def test_loading_the_package_loads_both_executor_modules_and_the_base_but_no_agent():
    code = ("import sys, vesk_agents.a2a.server\n"
            "print(sorted(m for m in sys.modules if m.startswith('vesk_agents.a2a.server.')))\n"
            "print(any(m.startswith('vesk_agents.agent') for m in sys.modules))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=scaled(120))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == [str(["vesk_agents.a2a.server.base_executor",
                                                   "vesk_agents.a2a.server.google_adk_executor",
                                                   "vesk_agents.a2a.server.langgraph_executor"]), "False"]


def test_the_served_application_loads_with_the_first_to_a2a_call():
    tests = str(__import__("pathlib").Path(__file__).resolve().parents[2])
    code = ("import sys; sys.path.insert(0, %r)\n"
            "from a2a.types import AgentCapabilities, AgentCard\n"
            "from scripted_models import ScriptedChatModel, final_answer\n"
            "from vesk_agents.agent import LangGraphReactAgent\n"
            "loaded = lambda: ['a2a.server.apps' in sys.modules, 'vesk_agents.a2a.server.served_app' in sys.modules]\n"
            "agent = LangGraphReactAgent(name='lazy', instruction='i', model=ScriptedChatModel(responses=[final_answer('a')]))\n"
            "print(loaded())\n"
            "card = AgentCard(name='lazy', description='d', url='http://127.0.0.1:1/', version='1', skills=[],\n"
            "                 capabilities=AgentCapabilities(), defaultInputModes=['text'], defaultOutputModes=['text'])\n"
            "agent.to_a2a(card)\n"
            "print(loaded())") % tests
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=scaled(120))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[-3:-1] == ["[False, False]", "[True, True]"]
