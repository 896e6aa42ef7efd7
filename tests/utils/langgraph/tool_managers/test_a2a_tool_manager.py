"""A2AToolManager: remote A2A agents as synchronous LangChain tools.

The tools talk to real A2A servers on 127.0.0.1 (tests/a2a_servers.py), among them a
graph agent served by its own A2A executor. Only the shapes of reply that the real
connector never produces (a non-text "content", no "content", no dictionary) and a
connector that raises come from a replaced `send_to_agent`.
"""

import asyncio
import inspect
import logging
import typing

import a2a_servers
import pytest
from a2a.types import TaskState
from a2a_servers import events as ev
from langchain_core.tools import BaseTool
from scripted_models import ScriptedChatModel, final_answer, tool_call_message

from vesk_agents.utils.langgraph.tool_managers import a2a_tool_manager as atm
from vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager

MODULE = "a2a_tool_manager"


def echo_script(ctx):
    return [
        ev.status(ctx, TaskState.working, "Thinking"),
        ev.text_artifact(ctx, f"echo: {ctx.get_user_input()}", last_chunk=True, name="final_response"),
        ev.status(ctx, TaskState.completed, "Task completed successfully.", final=True),
    ]


def card(name="Remote Agent", description="answers questions"):
    return a2a_servers.agent_card("http://127.0.0.1:9/", name=name, description=description)


@pytest.fixture
def echo_server(a2a_server):
    return a2a_server(echo_script, name="Echo Agent")


@pytest.fixture
def replace_send(monkeypatch):
    """replace_send(reply_or_exception) -> calls: send_to_agent answers with the value or raises it."""

    def install(reply):
        calls = []

        def send(agent_card, message, *args, **kwargs):
            calls.append((agent_card, message, args, kwargs))
            if isinstance(reply, BaseException):
                raise reply
            return reply

        monkeypatch.setattr(atm.A2AConnector, "send_to_agent", staticmethod(send))
        return calls

    return install


def test_module_and_class_texts():
    assert atm.__doc__.startswith("A2A tool manager for LangGraph agents.")
    assert A2AToolManager.__doc__.startswith("Manages A2A communication tools for LangGraph agents.")
    assert atm.logger.name == "vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager"
    firsts = [
        getattr(A2AToolManager, n).__doc__.splitlines()[0]
        for n in ("__init__", "register_resources", "get_resource_names", "_create_a2a_tool")
    ]
    assert firsts == [
        "Initialize the A2A tool manager.",
        "Register A2A agents and convert them to LangChain tools.",
        "Get names of all registered A2A agents.",
        "Create a LangChain tool for A2A communication with a specific agent.",
    ]


def test_new_manager_is_empty():
    manager = A2AToolManager()
    assert manager.registered_agents == [] and manager.created_tools == []
    assert manager.get_resource_names() == []


def test_one_tool_per_card_with_the_cards_texts():
    cards = [card("Weather Agent", "tell the weather"), card("Quiet Agent", "")]
    manager = A2AToolManager()
    tools = manager.register_resources(cards)
    assert tools is manager.created_tools
    assert all(isinstance(t, BaseTool) for t in tools)
    assert [t.name for t in tools] == ["Weather Agent", "Quiet Agent"]
    assert [t.__name__ for t in tools] == ["Weather Agent", "Quiet Agent"]
    assert [t.description for t in tools] == [
        "Communicate with external agent 'Weather Agent'. Use this when you need to: tell the weather",
        "Communicate with external agent 'Quiet Agent'. Use this when you need to: collaborate with this agent",
    ]
    assert manager.registered_agents == cards and manager.registered_agents is not cards
    assert manager.registered_agents[0] is cards[0]


def test_tool_is_a_synchronous_function_of_one_text_query():
    [tool] = A2AToolManager().register_resources([card()])
    assert tool.coroutine is None
    assert inspect.isfunction(tool.func) and not inspect.iscoroutinefunction(tool.func)
    assert tool.func.__name__ == "communicate_with_agent"
    assert tool.func.__doc__.startswith("Communicate with external agent via A2A protocol.")
    assert typing.get_type_hints(tool.func) == {"query": str, "return": str}
    assert tool.args == {"query": {"title": "Query", "type": "string"}}
    assert tool.tool_call_schema.model_json_schema()["required"] == ["query"]


def test_card_name_kept_character_for_character():
    [tool] = A2AToolManager().register_resources([card("  Odd: name/with spaces! ")])
    assert tool.name == "  Odd: name/with spaces! "


def test_registration_replaces_the_previous_one(manager_logs):
    manager = A2AToolManager()
    first = manager.register_resources([card("One"), card("Two")])
    kept = manager.get_tools()
    second = manager.register_resources([card("Three")])
    assert manager.get_resource_names() == ["Three"]
    assert [t.name for t in manager.get_tools()] == ["Three"]
    assert second is manager.created_tools and first is not second
    assert [t.name for t in kept] == ["One", "Two"]
    infos = [m for _, level, m in manager_logs() if level == logging.INFO]
    assert infos == [
        "A2AToolManager: Created 2 A2A communication tools",
        "A2AToolManager: Created 1 A2A communication tools",
    ]


def test_empty_registration(manager_logs):
    manager = A2AToolManager()
    manager.register_resources([card()])
    assert manager.register_resources([]) == []
    assert manager.registered_agents == [] and manager.get_tools() == []
    assert manager_logs()[-1] == (MODULE, logging.INFO, "A2AToolManager: Created 0 A2A communication tools")


def test_duplicate_names_give_two_tools():
    manager = A2AToolManager()
    tools = manager.register_resources([card("Twin"), card("Twin")])
    assert [t.name for t in tools] == ["Twin", "Twin"] and tools[0] is not tools[1]
    assert manager.get_resource_names() == ["Twin", "Twin"]


def test_returned_list_is_the_managers_own():
    manager = A2AToolManager()
    own = manager.register_resources([card()])
    copy = manager.get_tools()
    manager.clear_tools()
    assert own == [] and len(copy) == 1
    assert manager.get_resource_names() == ["Remote Agent"]


def test_failed_tool_making_keeps_the_previous_tools():
    manager = A2AToolManager()
    before = manager.register_resources([card("Old")])
    with pytest.raises(AttributeError):
        manager.register_resources([card("New"), object()])
    assert len(manager.registered_agents) == 2 and manager.registered_agents[0].name == "New"
    assert manager.created_tools is before and [t.name for t in before] == ["Old"]


def test_tool_asks_the_real_remote_agent(echo_server, manager_logs):
    [tool] = A2AToolManager().register_resources([echo_server.card])
    assert tool.invoke({"query": "hello"}) == "echo: hello"
    [request] = echo_server.requests
    assert request["method"] == "message/stream"
    message = request["params"]["message"]
    assert message["parts"] == [{"kind": "text", "text": "hello"}]
    assert "taskId" not in message and "contextId" not in message
    debug = [m for module, level, m in manager_logs() if module == MODULE and level == logging.DEBUG]
    assert debug == [
        "A2AToolManager: Sending A2A message to 'Echo Agent'",
        "A2AToolManager: Received A2A response from 'Echo Agent'",
    ]


async def test_tool_works_under_a_running_loop(echo_server):
    [tool] = A2AToolManager().register_resources([echo_server.card])
    # Asynchronous invocation runs the synchronous tool in a worker thread; a direct
    # call in the loop's thread makes the connector use a thread of its own.
    results = await asyncio.gather(tool.ainvoke({"query": "one"}), tool.ainvoke({"query": "two"}))
    assert sorted(results) == ["echo: one", "echo: two"]
    assert tool.invoke({"query": "three"}) == "echo: three"
    assert len(echo_server.requests) == 3


def test_each_call_is_a_new_conversation(echo_server):
    [tool] = A2AToolManager().register_resources([echo_server.card])
    tool.invoke({"query": "a"})
    tool.invoke({"query": "b"})
    tasks = {c.task_id for c in echo_server.executor.contexts}
    contexts = {c.context_id for c in echo_server.executor.contexts}
    assert len(tasks) == 2 and len(contexts) == 2


@pytest.mark.parametrize(
    ("script", "expected"),
    [
        (lambda ctx: [], "No response received"),
        (
            lambda ctx: [
                ev.status(ctx, TaskState.failed, "Something broke", final=True),
            ],
            "Something broke",
        ),
    ],
    ids=["empty stream", "failed task"],
)
def test_remote_failures_come_back_as_the_connectors_text(a2a_server, script, expected):
    server = a2a_server(script, name="Failing Agent")
    [tool] = A2AToolManager().register_resources([server.card])
    result = tool.invoke({"query": "x"})
    assert isinstance(result, str)
    assert expected in result


def test_unreachable_agent_gives_the_connectors_error_text():
    card = a2a_servers.closed_port_card()
    [tool] = A2AToolManager().register_resources([card])
    result = tool.invoke({"query": "x"})
    # The connector reports the refused connection as data, naming the agent and its address; the tool passes
    # its text on.
    assert result == f"Cannot reach the remote agent 'Nobody' at {card.url}: All connection attempts failed"


@pytest.mark.parametrize(
    ("reply", "expected"),
    [
        ({"status": "success", "content": "plain"}, "plain"),
        ({"content": 42}, "42"),
        ({"content": ["a", 1]}, "['a', 1]"),
        ({"content": None, "status": "error"}, "None"),
        ({"status": "success"}, "{'status': 'success'}"),
        ("not a dict", "not a dict"),
        (7, "7"),
    ],
)
def test_reply_shapes(replace_send, reply, expected):
    calls = replace_send(reply)
    the_card = card("Shaped")
    [tool] = A2AToolManager().register_resources([the_card])
    assert tool.invoke({"query": "q"}) == expected
    assert calls == [(the_card, "q", (), {})]


def test_connector_error_becomes_the_tool_text(replace_send, manager_logs):
    replace_send(RuntimeError("wire cut"))
    [tool] = A2AToolManager().register_resources([card("Broken Agent")])
    text = tool.invoke({"query": "q"})
    assert text == "A2A communication with 'Broken Agent' failed: wire cut"
    assert manager_logs()[-1] == (MODULE, logging.ERROR, "A2AToolManager: " + text)


def test_card_name_read_when_the_call_runs(replace_send):
    replace_send(RuntimeError("down"))
    the_card = card("Before")
    [tool] = A2AToolManager().register_resources([the_card])
    the_card.name = "After"
    assert tool.invoke({"query": "q"}) == "A2A communication with 'After' failed: down"
    assert tool.name == "Before"


def test_cancellation_propagates(replace_send):
    replace_send(asyncio.CancelledError())
    [tool] = A2AToolManager().register_resources([card()])
    with pytest.raises(asyncio.CancelledError):
        tool.func("q")


async def test_graph_agent_calls_a_remote_graph_agent_over_a2a():
    """A ReAct agent's model calls the tool of a card; a real graph agent answers over A2A."""
    react = pytest.importorskip("vesk_agents.agent.langgraph_react_agent")
    from langchain_core.tools import tool

    from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor

    @tool
    def lookup_capital(country: str) -> str:
        """Look up the capital of a country."""
        return {"France": "Paris"}.get(country, "unknown")

    remote = react.LangGraphReactAgent(
        name="GeoAgent",
        instruction="Answer geography questions.",
        model=ScriptedChatModel(
            responses=[tool_call_message(("lookup_capital", {"country": "France"})), final_answer("Paris it is")]
        ),
        tools=[lookup_capital],
    )
    with a2a_servers.serve_a2a(LangGraphA2AExecutor(remote), name="Geo Agent") as server:
        parent_model = ScriptedChatModel(
            responses=[
                tool_call_message(("Geo_Agent", {"query": "capital of France?"}, "call_geo")),
                final_answer("The capital is Paris"),
            ]
        )
        parent = react.LangGraphReactAgent(name="Coordinator", instruction="Coordinate.", model=parent_model)
        parent.register_a2a_agents([server.card])
        [geo_tool] = parent.a2a_tool_manager.get_tools()
        assert geo_tool.name == "Geo_Agent"  # sanitised by the graph agent, in place
        assert parent.a2a_tool_manager.get_resource_names() == ["Geo Agent"]

        result = await parent.arun("What is the capital of France?")

    assert result["output"] == "The capital is Paris"
    tool_message = parent_model.calls[1][-1]
    assert tool_message.tool_call_id == "call_geo"
    assert tool_message.content == "Paris it is"
