"""The A2A server executors as the agent package sees them: SDK executors made with one agent."""

import importlib
import inspect
import subprocess
import sys

import pytest
from a2a.server.agent_execution import AgentExecutor

from vesk_agents.a2a.server.google_adk_executor import GoogleADKExecutor
from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor

from bounds import scaled

EXECUTORS = [
    (LangGraphA2AExecutor, "langgraph_agent_instance", ("vesk_agents.agent", "BaseLangGraphAgent")),
    (GoogleADKExecutor, "agent", ("vesk_agents.agent.google_adk_agent", "GoogleADKAgent")),
]


def resolve(module, name):
    return getattr(importlib.import_module(module), name)


@pytest.mark.parametrize(("executor", "parameter", "agent_class"), EXECUTORS)
def test_executors_are_concrete_sdk_executors(executor, parameter, agent_class):
    assert issubclass(executor, AgentExecutor)
    assert not inspect.isabstract(executor)
    assert list(inspect.signature(executor.__init__).parameters) == ["self", parameter]
    for operation in ("execute", "cancel"):
        method = getattr(executor, operation)
        assert inspect.iscoroutinefunction(method)
        assert list(inspect.signature(method).parameters) == ["self", "context", "event_queue"]


def test_executor_modules_load_without_the_agent_package():
    code = (
        "import sys\n"
        "import vesk_agents.a2a.server.langgraph_executor, vesk_agents.a2a.server.google_adk_executor\n"
        "print(any(m.startswith('vesk_agents.agent') for m in sys.modules))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=scaled(120))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


class Stranger:
    pass


@pytest.mark.parametrize(
    ("executor", "agent_class", "message"),
    [
        (
            LangGraphA2AExecutor,
            EXECUTORS[0][2],
            "Expected langgraph_agent_instance to be BaseLangGraphAgent, got Stranger",
        ),
        (GoogleADKExecutor, EXECUTORS[1][2], "Expected agent to be GoogleADKAgent, got Stranger"),
    ],
)
def test_an_agent_of_another_kind_is_a_type_error(executor, agent_class, message):
    resolve(*agent_class)
    with pytest.raises(TypeError) as error:
        executor(Stranger())
    assert str(error.value) == message


@pytest.mark.parametrize(("executor", "parameter", "agent_class"), EXECUTORS)
def test_the_executor_keeps_an_agent_of_its_kind(executor, parameter, agent_class):
    cls = resolve(*agent_class)
    # A bare instance of a concrete subclass: the check is by class, not by state.
    concrete = type("Concrete", (cls,), {name: None for name in getattr(cls, "__abstractmethods__", ())})
    agent = object.__new__(concrete)
    made = executor(agent)
    assert made.agent is agent
