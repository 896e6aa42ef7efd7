"""The memory contract: an abstract base with two concrete helpers, and the package surface."""

import subprocess
import sys

import pytest

import vesk_agents.memory as memory_package
from vesk_agents.memory.base import BaseMemory, ChatMessage
from vesk_agents.types import ChatMessage as SharedChatMessage


class Listed(BaseMemory):
    def __init__(self, fail_on=None):
        self.added = []
        self.fail_on = fail_on

    def get_messages(self):
        return self.added

    def add_message(self, message):
        if message == self.fail_on:
            raise ValueError(f"cannot store {message}")
        self.added.append(message)

    def clear(self):
        super().clear()
        self.added = []


def test_package_exports_the_contract_and_loads_no_backend():
    assert memory_package.__all__ == ["BaseMemory", "MemoryMethod", "MemoryFactory"]
    code = (
        "import sys, vesk_agents.memory, vesk_agents.memory.factory, vesk_agents.memory.simple_memory;"
        "print(sorted(m for m in sys.modules if m == 'mem0' or m.endswith('mem0_memory')))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


def test_base_is_abstract_over_three_operations():
    assert ChatMessage is SharedChatMessage
    assert BaseMemory.__abstractmethods__ == frozenset({"get_messages", "add_message", "clear"})
    with pytest.raises(TypeError, match="Can't instantiate abstract class BaseMemory"):
        BaseMemory()

    class Partial(BaseMemory):
        def get_messages(self):
            return []

    with pytest.raises(TypeError, match="Can't instantiate abstract class Partial"):
        Partial()
    assert BaseMemory.validate_env() is None and Listed.validate_env() is None


def test_add_messages_adds_in_order_and_stops_at_the_first_failure():
    memory = Listed(fail_on="c")
    memory.add_messages([])
    assert memory.added == []
    with pytest.raises(ValueError, match="cannot store c"):
        memory.add_messages(iter(["a", "b", "c", "d"]))
    assert memory.added == ["a", "b"]


def test_memory_variables_hold_the_stored_list_and_abstract_bodies_do_nothing():
    memory = Listed()
    variables = memory.get_memory_variables()
    assert variables == {"chat_history": []} and variables["chat_history"] is memory.added
    assert memory.get_memory_variables() is not variables
    memory.add_message("x")
    memory.clear()
    assert memory.added == []
    assert BaseMemory.get_messages(memory) is None and BaseMemory.add_message(memory, "m") is None
