"""SimpleMemory: a list of messages in insertion order, handed out as the list itself."""

import pydantic
import pytest

from vesk_agents.memory.simple_memory import SimpleMemory
from vesk_agents.types import ChatMessage


def test_messages_are_kept_in_order_in_both_calling_forms():
    memory = SimpleMemory()
    ready = ChatMessage(role="system", content="Be kind.")
    memory.add_message(ready)
    memory.add_message("user", "hello")
    memory.add_message("assistant", "")
    memory.add_message("user")
    stored = memory.get_messages()
    assert stored[0] is ready
    assert stored[1:3] == [ChatMessage(role="user", content="hello"), ChatMessage(role="assistant", content="")]
    assert stored[3] == "user"


def test_the_list_handed_out_is_the_memory_until_clear_replaces_it():
    memory = SimpleMemory()
    before = memory.get_messages()
    assert before == [] and memory.get_messages() is before
    assert memory.get_memory_variables()["chat_history"] is before
    memory.add_messages([ChatMessage(role="user", content="a"), ChatMessage(role="user", content="b")])
    assert [m.content for m in before] == ["a", "b"]
    memory.clear()
    after = memory.get_messages()
    assert after == [] and after is not before and len(before) == 2
    assert memory.get_memory_variables()["chat_history"] is after


def test_a_rejected_message_is_not_stored():
    memory = SimpleMemory()
    with pytest.raises(pydantic.ValidationError):
        memory.add_message("user", 42)
    assert memory.get_messages() == []
