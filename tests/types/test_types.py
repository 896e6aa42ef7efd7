import asyncio
import inspect

import pydantic
import pytest

import vesk_agents.types as types_package
from vesk_agents.types import AgentProtocol, ChatMessage
from vesk_agents.types import a2a_events


def test_exports_in_order():
    assert types_package.__all__ == [
        "A2AEvent",
        "A2AStreamEventType",
        "ToolCallInfo",
        "ToolResultInfo",
        "AgentProtocol",
        "ChatMessage",
    ]
    namespace = {}
    exec("from vesk_agents.types import *", namespace)
    assert set(types_package.__all__) <= set(namespace)


@pytest.mark.parametrize("name", ["A2AEvent", "A2AStreamEventType", "ToolCallInfo", "ToolResultInfo"])
def test_event_types_are_those_of_the_events_module(name):
    assert getattr(types_package, name) is getattr(a2a_events, name)


def test_types_is_a_package():
    assert types_package.__path__ is not None
    assert types_package.__spec__.submodule_search_locations is not None


def test_chat_message_needs_role_and_content():
    message = ChatMessage(role="user", content="Hello")
    assert (message.role, message.content) == ("user", "Hello")
    assert list(ChatMessage.model_fields) == ["role", "content"]
    assert all(field.is_required() for field in ChatMessage.model_fields.values())
    with pytest.raises(pydantic.ValidationError):
        ChatMessage(role="user")
    with pytest.raises(pydantic.ValidationError):
        ChatMessage(content="Hello")
    with pytest.raises(pydantic.ValidationError):
        ChatMessage(role="user", content=3)
    assert ChatMessage.__module__ == "vesk_agents.types"


class Complete:
    id = "a1"
    name = "agent"
    description = "does things"

    def run(self, query, **kwargs):
        return {}

    async def arun(self, query, **kwargs):
        return {}


class NoDescription:
    id = "a1"
    name = "agent"

    def run(self, query, **kwargs):
        return {}

    async def arun(self, query, **kwargs):
        return {}


def test_protocol_instance_check_needs_all_five_members():
    assert isinstance(Complete(), AgentProtocol)
    assert not isinstance(NoDescription(), AgentProtocol)
    assert not isinstance(object(), AgentProtocol)


def test_protocol_members_and_documentation():
    assert AgentProtocol.__doc__ == "Defines the expected interface for an agent."
    assert AgentProtocol._is_runtime_protocol
    assert AgentProtocol._is_protocol
    assert list(AgentProtocol.__annotations__) == ["id", "name", "description"]
    assert AgentProtocol.run.__doc__ == "Synchronous execution method."
    assert AgentProtocol.arun.__doc__ == "Asynchronous execution method."
    assert str(inspect.signature(AgentProtocol.run)) == "(self, query: str, **kwargs: Any) -> dict[str, typing.Any]"
    assert inspect.iscoroutinefunction(AgentProtocol.arun)
    assert not inspect.iscoroutinefunction(AgentProtocol.run)


def test_protocol_bodies_do_nothing():
    class Declared(AgentProtocol):
        id = name = description = "x"

    agent = Declared()
    assert AgentProtocol.run(agent, "q", extra=1) is None
    assert asyncio.run(AgentProtocol.arun(agent, "q")) is None
