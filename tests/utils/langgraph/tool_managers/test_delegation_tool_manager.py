"""DelegationToolManager: module declarations, registration, the delegation tools and their runs.

The tools run inside a real LangGraph graph (`run_in_graph`), so they take the graph
run's stream writer as inside a graph agent; the sub-agents are scripted.
"""

import asyncio
import contextvars
import inspect
import logging
import re
import types
import typing

import pytest
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import BaseTool
from langgraph.types import Command

from vesk_agents.types import A2AStreamEventType as T
from vesk_agents.utils.langgraph.tool_managers import delegation_tool_manager as dtm
from vesk_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager

MODULE = "delegation_tool_manager"
FINAL = {"event_type": T.FINAL_RESPONSE, "content": "table ready", "is_final": True,
         "metadata": {"agent_name": "TableAgent", "step_id": "final_3", "previous_step_ids": ["s2"]},
         "artifacts": [], "references": [], "total_usage": None}
TOOL_CALL = {"event_type": T.TOOL_CALL, "content": "c", "metadata": {"agent_name": "TableAgent", "step_id": "s1"},
             "tool_info": {"tool_calls": [{"id": "x", "name": "make_table", "args": {}}], "status": "running"}}


def test_module_declarations():
    assert dtm.OUTPUT_KEY == "output" and dtm.RESULT_KEY == "result"
    assert dtm.ARTIFACTS_KEY == "artifacts" and dtm.METADATA_KEY == "metadata"
    assert dtm.METADATA_INTERNAL_PREFIXES == ["__", "langgraph_", "langchain_"]
    assert dtm.METADATA_INTERNAL_KEYS == {"previous_step_ids", "step_id", "agent_name"}
    assert dtm.AGENT_RUN_A2A_STREAMING_METHOD == "arun_a2a_stream"
    assert dtm.logger.name == "vesk_agents.utils.langgraph.tool_managers.delegation_tool_manager"
    names = {
        "_DELEGATION_STEP_COUNTER_CVAR": "delegation_step_counter",
        "_DELEGATION_PARENT_STEP_ID_CVAR": "delegation_parent_step_id",
        "_DELEGATION_SUB_START_STEP_CVAR": "delegation_sub_start_step",
    }
    for attr, name in names.items():
        var = getattr(dtm, attr)
        assert isinstance(var, contextvars.ContextVar) and var.name == name
        assert contextvars.Context().run(var.get) is None
    assert list(dtm.__annotations__) == list(names)


def test_module_imports():
    from vesk_agents.agent import base_langgraph_agent
    from vesk_agents.agent.base_agent import BaseAgent

    assert dtm.bla is base_langgraph_agent
    assert dtm.BaseAgent is BaseAgent and dtm.RunnableConfig is RunnableConfig and dtm.Command is Command
    assert dtm.A2AStreamEventType is T


def test_class_operations_in_definition_order():
    expected = [
        "__init__", "register_resources", "get_resource_names", "_create_delegation_tool_streaming",
        "_notify_error_via_writer", "_create_delegation_tool", "_get_configurable_kwargs",
        "_handle_delegation_response", "_handle_delegation_streaming", "_is_delegation_chunk_final",
        "_handle_delegation_response_with_extras", "_has_response_extras", "_build_response_update_dict",
        "_extract_metadata_from_agent_response", "_filter_metadata", "_handle_delegation_error",
        "_forward_sub_agent_chunk", "_extract_event_type", "_extract_delegation_tool_name_prefix",
        "_generate_delegation_tool_call_step_id", "_generate_delegation_tool_result_step_id",
        "_generate_delegation_step_id", "_forward_tool_call_event", "_prepare_tool_call_metadata",
        "_ensure_step_id_in_metadata", "_setup_agent_linkage", "_get_parent_step_id", "_can_lookup_parent_step",
        "_lookup_parent_step_from_agent", "_handle_missing_agent_name", "_forward_tool_result_event",
        "_create_tool_call_message", "_format_final_chunk_sub_agent_output",
    ]
    defined = [n for n, v in vars(DelegationToolManager).items() if callable(v)]
    assert defined == expected
    assert inspect.iscoroutinefunction(DelegationToolManager._handle_delegation_streaming)
    assert not inspect.iscoroutinefunction(DelegationToolManager._forward_sub_agent_chunk)


def test_new_manager(SubAgent):
    manager = DelegationToolManager()
    assert manager.parent_agent is None and manager.registered_agents == [] and manager.created_tools == []
    parent = object()
    assert DelegationToolManager(parent_agent=parent).parent_agent is parent


def test_one_streaming_tool_per_agent(SubAgent, manager_logs):
    agents = [SubAgent("TableAgent", description="make tables"), SubAgent("Quiet", description="")]
    manager = DelegationToolManager()
    tools = manager.register_resources(agents)
    assert tools is manager.created_tools and all(isinstance(t, BaseTool) for t in tools)
    assert [t.name for t in tools] == ["delegate_to_TableAgent", "delegate_to_Quiet"]
    assert [t.description for t in tools] == [
        "Delegate tasks to internal agent 'TableAgent'. Use this when you need to: make tables",
        "Delegate tasks to internal agent 'Quiet'. Use this when you need to: coordinate with this agent",
    ]
    assert manager.get_resource_names() == ["TableAgent", "Quiet"]
    assert manager.registered_agents == agents and manager.registered_agents is not agents
    assert manager_logs() == [
        (MODULE, logging.INFO, "DelegationToolManager: Created 2 streaming delegation tools for 2 agents")
    ]


def test_streaming_tool_is_a_genuine_coroutine_function(SubAgent):
    [tool] = DelegationToolManager().register_resources([SubAgent()])
    assert tool.func is None
    fn = tool.coroutine
    assert inspect.isfunction(fn) and inspect.iscoroutinefunction(fn)
    assert fn.__name__ == "delegate_to_agent"
    assert fn.__doc__.startswith("Delegate a task to the internal agent.")
    hints = typing.get_type_hints(fn)
    assert hints["query"] is str and hints["config"] is RunnableConfig
    assert hints["return"] == str | dict[str, typing.Any]
    # The model is asked for the query only; the configuration is the runtime's.
    assert tool.args == {"query": {"title": "Query", "type": "string"}}
    assert tool.tool_call_schema.model_json_schema()["required"] == ["query"]


def test_non_streaming_variant(RunAgent):
    manager = DelegationToolManager()
    tool = manager._create_delegation_tool(RunAgent("PlainAgent", description="plain work"))
    assert tool.coroutine is None and inspect.isfunction(tool.func)
    assert tool.name == "delegate_to_PlainAgent"
    assert tool.description == "Delegate tasks to internal agent 'PlainAgent'. Use this when you need to: plain work"
    assert typing.get_type_hints(tool.func)["return"] == str | dict[str, typing.Any] | Command
    assert manager.created_tools == []


def test_registration_replaces(SubAgent):
    manager = DelegationToolManager()
    manager.register_resources([SubAgent("One"), SubAgent("Two")])
    kept = manager.get_tools()
    manager.register_resources([SubAgent("Three")])
    assert manager.get_resource_names() == ["Three"]
    assert [t.name for t in manager.get_tools()] == ["delegate_to_Three"]
    assert [t.name for t in kept] == ["delegate_to_One", "delegate_to_Two"]


def test_empty_registration_and_duplicates(SubAgent, manager_logs):
    manager = DelegationToolManager()
    assert manager.register_resources([]) == []
    tools = manager.register_resources([SubAgent("Twin"), SubAgent("Twin")])
    assert [t.name for t in tools] == ["delegate_to_Twin", "delegate_to_Twin"]
    assert [m for _, _, m in manager_logs()] == [
        "DelegationToolManager: Created 0 streaming delegation tools for 0 agents",
        "DelegationToolManager: Created 2 streaming delegation tools for 2 agents",
    ]


def test_clear_tools_keeps_the_agents(SubAgent):
    manager = DelegationToolManager()
    own = manager.register_resources([SubAgent()])
    manager.clear_tools()
    assert own == [] and manager.get_resource_names() == ["TableAgent"]


@pytest.mark.parametrize(
    "config",
    [None, {}, {"configurable": {}}, {"configurable": {"thread_id": ""}}, {"configurable": {"thread_id": None}},
     {"configurable": {"my_key": "T"}}],
    ids=["none", "empty", "empty configurable", "empty thread id", "None thread id", "other key only"],
)
def test_sub_agent_gets_a_fresh_thread_without_parent_thread(SubAgent, config):
    manager = DelegationToolManager()
    agent = SubAgent("Researcher")
    first = manager._get_configurable_kwargs(agent, config)
    second = manager._get_configurable_kwargs(agent, config)
    assert list(first) == ["configurable"] and list(first["configurable"]) == ["thread_id"]
    assert re.fullmatch(r"delegation_to_Researcher_[0-9a-f]{8}", first["configurable"]["thread_id"])
    assert first != second


@pytest.mark.parametrize("key", ["thread_id", "session"])
def test_sub_agent_shares_the_parent_thread(SubAgent, key):
    agent = SubAgent(thread_id_key=key)
    got = DelegationToolManager()._get_configurable_kwargs(agent, {"configurable": {"thread_id": "T-1", "x": 1}})
    assert got == {"configurable": {key: "T-1"}}


def test_agent_without_thread_key_gets_no_arguments(SubAgent):
    agent = SubAgent(thread_id_key=None)
    assert DelegationToolManager()._get_configurable_kwargs(agent, {"configurable": {"thread_id": "T"}}) == {}


async def test_streaming_delegation_end_to_end(SubAgent, run_in_graph):
    agent = SubAgent(script=[TOOL_CALL, FINAL])
    [tool] = DelegationToolManager().register_resources([agent])
    result, events = await run_in_graph(tool, {"query": "a table"}, {"thread_id": "T", "parent_step_id": "p_call"})
    assert isinstance(result, Command)
    assert result.update == {
        "result": "[TableAgent] table ready",
        "metadata": {"previous_step_ids": ["s2"], "step_id": "final_3"},
    }
    assert agent.calls == [("a table", {"configurable": {"thread_id": "T"}})]
    assert agent.seen_parent_step == ["p_call"]
    [event] = events
    assert event["event_type"] is T.TOOL_CALL
    assert event["metadata"] == {"agent_name": "TableAgent", "step_id": "s1", "previous_step_ids": ["p_call"]}


async def test_plain_answer_without_extras(SubAgent, run_in_graph):
    agent = SubAgent(script=[{"status": "completed", "content": "hello from ADK"}], thread_id_key=None)
    [tool] = DelegationToolManager().register_resources([agent])
    result, events = await run_in_graph(tool, {"query": "hi"}, {"thread_id": "T"})
    assert result == "[TableAgent] hello from ADK"
    assert agent.calls == [("hi", {})] and events == []


@pytest.mark.parametrize(
    "configurable",
    [{}, {"parent_step_id": None}, {"other": 1}],
    ids=["no configurable entry", "None", "without parent step"],
)
async def test_parent_step_variable_set_to_none_without_a_parent(SubAgent, run_in_graph, configurable):
    agent = SubAgent(script=[FINAL])
    [tool] = DelegationToolManager().register_resources([agent])
    dtm._DELEGATION_PARENT_STEP_ID_CVAR.set("stale")
    try:
        await run_in_graph(tool, {"query": "q"}, configurable)
    finally:
        dtm._DELEGATION_PARENT_STEP_ID_CVAR.set(None)
    assert agent.seen_parent_step == [None]


@pytest.mark.parametrize(
    ("config", "seen"),
    [
        ({"configurable": types.MappingProxyType({"parent_step_id": "p", "thread_id": "T"})}, None),
        ({"configurable": {"parent_step_id": "p"}}, "p"),
        ({"no": "configurable"}, None),
    ],
)
async def test_parent_step_read_from_the_tool_configuration(SubAgent, config, seen, monkeypatch):
    agent = SubAgent(script=[FINAL])
    [tool] = DelegationToolManager().register_resources([agent])
    monkeypatch.setattr(dtm, "get_stream_writer", lambda: (lambda event: None))
    # Called like the runtime calls it: the configuration goes in as the injected argument.
    await tool.coroutine(query="q", config=config)
    assert agent.seen_parent_step == [seen]


async def test_single_run_branch(RunAgent, run_in_graph):
    agent = RunAgent(result={"output": "ran once", "full_final_state": {"artifacts": [{"name": "a"}]}})
    [tool] = DelegationToolManager().register_resources([agent])
    dtm._DELEGATION_PARENT_STEP_ID_CVAR.set("untouched")
    try:
        result, events = await run_in_graph(tool, {"query": "q"}, {"thread_id": "T", "parent_step_id": "p"})
        assert dtm._DELEGATION_PARENT_STEP_ID_CVAR.get() == "untouched"
    finally:
        dtm._DELEGATION_PARENT_STEP_ID_CVAR.set(None)
    assert isinstance(result, Command) and result.update == {"result": "[PlainAgent] ran once",
                                                             "artifacts": [{"name": "a"}]}
    assert agent.calls == [("q", {"configurable": {"thread_id": "T"}})]
    assert events == []


async def test_failing_stream_writes_one_notice_and_returns_the_error_text(SubAgent, run_in_graph, manager_logs):
    agent = SubAgent(script=[TOOL_CALL, ValueError("disk full")])
    [tool] = DelegationToolManager().register_resources([agent])
    result, events = await run_in_graph(tool, {"query": "q"}, {"parent_step_id": "p"})
    assert result == "Error calling agent TableAgent: disk full"
    assert [e["event_type"] for e in events] == [T.TOOL_CALL, T.ERROR]
    assert events[1] == {"event_type": T.ERROR, "content": "Error in TableAgent: disk full", "metadata": {},
                         "is_final": False}
    assert list(events[1]) == ["event_type", "content", "metadata", "is_final"]
    errors = [m for _, level, m in manager_logs() if level == logging.ERROR]
    assert errors == ["DelegationToolManager: Error delegating to 'TableAgent': disk full"]


@pytest.mark.parametrize(
    "failure",
    [{"status": "failed", "content": "Error: model down"},
     {"event_type": T.ERROR, "content": "Error: model down", "metadata": {}, "is_final": False}],
    ids=["failed item", "error event"],
)
async def test_run_that_fails_inside_the_sub_agent_takes_the_failure_path(SubAgent, run_in_graph, failure):
    [tool] = DelegationToolManager().register_resources([SubAgent(script=[TOOL_CALL, failure])])
    result, events = await run_in_graph(tool, {"query": "q"})
    assert result == "Error calling agent TableAgent: Error: model down"
    assert events[-1] == {"event_type": T.ERROR, "content": "Error in TableAgent: Error: model down",
                          "metadata": {}, "is_final": False}


async def test_failing_run_branch(RunAgent, run_in_graph):
    [tool] = DelegationToolManager().register_resources([RunAgent(result=KeyError("nope"))])
    result, events = await run_in_graph(tool, {"query": "q"})
    assert result == "Error calling agent PlainAgent: 'nope'"
    assert [e["content"] for e in events] == ["Error in PlainAgent: 'nope'"]


async def test_writer_failure_while_forwarding(SubAgent, run_in_graph):
    agent = SubAgent(script=[TOOL_CALL, FINAL])
    [tool] = DelegationToolManager().register_resources([agent])
    result, events = await run_in_graph(tool, {"query": "q"}, writer_error=ConnectionError("writer gone"))
    assert result == "Error calling agent TableAgent: writer gone"
    assert events == [] and agent.closed


def test_notice_never_raises():
    def writer(_event):
        raise OSError("cannot write")

    assert DelegationToolManager()._notify_error_via_writer(writer, "A", RuntimeError("x")) is None
    seen = []
    DelegationToolManager()._notify_error_via_writer(seen.append, "A", RuntimeError("x"))
    assert seen == [{"event_type": T.ERROR, "content": "Error in A: x", "metadata": {}, "is_final": False}]


async def test_shaping_failure_is_still_an_answer(SubAgent, run_in_graph):
    chunk = dict(FINAL, metadata={5: "no text key"})
    [tool] = DelegationToolManager().register_resources([SubAgent(script=[chunk])])
    result, events = await run_in_graph(tool, {"query": "q"})
    assert result.startswith("{'output': 'table ready', 'full_final_state': ")
    assert events == []


async def test_stream_without_final_chunk_answers_none(SubAgent, run_in_graph):
    [tool] = DelegationToolManager().register_resources([SubAgent(script=[TOOL_CALL])])
    result, _ = await run_in_graph(tool, {"query": "q"})
    assert result == "[TableAgent] None"


@pytest.mark.parametrize(
    "call",
    [lambda tool: tool.coroutine(query="q", config={}), lambda tool: tool.ainvoke({"query": "q"})],
    ids=["outside any runnable", "inside a runnable that is no graph run"],
)
async def test_outside_a_graph_run_the_tool_says_where_it_runs(SubAgent, call):
    agent = SubAgent(script=[FINAL])
    [tool] = DelegationToolManager().register_resources([agent])
    with pytest.raises(RuntimeError) as raised:
        await call(tool)
    assert str(raised.value) == (
        "The delegation tool of agent 'TableAgent' runs only inside an agent's run: it was called outside a "
        "LangGraph graph run, so it has no stream to report the sub-agent's progress to")
    assert agent.calls == []


async def test_cancellation_propagates_without_a_notice(SubAgent, run_in_graph):
    started = asyncio.Event()

    class Slow(SubAgent):
        async def arun_a2a_stream(self, query, **kwargs):
            started.set()
            await asyncio.sleep(30)
            yield FINAL

    [tool] = DelegationToolManager().register_resources([Slow()])
    task = asyncio.create_task(run_in_graph(tool, {"query": "q"}))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_sub_agent_read_afresh_on_every_run(SubAgent, run_in_graph, manager_logs):
    agent = SubAgent("Before", script=[{"status": "completed", "content": "ok"}])
    [tool] = DelegationToolManager().register_resources([agent])
    agent.name = "After"
    result, _ = await run_in_graph(tool, {"query": "q"})
    assert result == "[After] ok" and tool.name == "delegate_to_Before"
    assert (MODULE, logging.DEBUG, "DelegationToolManager: Delegating to 'After'") in manager_logs()


async def test_concurrent_delegations_keep_their_own_parent_steps(SubAgent):
    manager = DelegationToolManager()
    agents = [SubAgent("A", script=[dict(TOOL_CALL, metadata={"agent_name": "A", "step_id": "a1"}), FINAL]),
              SubAgent("B", script=[dict(TOOL_CALL, metadata={"agent_name": "B", "step_id": "b1"}), FINAL])]
    tools = manager.register_resources(agents)
    from langgraph.graph import START, StateGraph
    from typing_extensions import TypedDict

    class State(TypedDict):
        results: list

    async def node(state, config):
        calls = []
        for tool, parent in zip(tools, ["pa", "pb"]):
            cfg = dict(config, configurable={**config["configurable"], "parent_step_id": parent})
            calls.append(asyncio.create_task(tool.ainvoke({"query": "q"}, cfg)))
        return {"results": await asyncio.gather(*calls)}

    graph = StateGraph(State)
    graph.add_node("n", node)
    graph.add_edge(START, "n")
    events = [e async for e in graph.compile().astream({"results": []}, stream_mode="custom")]
    links = {e["metadata"]["agent_name"]: e["metadata"]["previous_step_ids"] for e in events}
    assert links == {"A": ["pa"], "B": ["pb"]}
    assert [a.seen_parent_step for a in agents] == [["pa"], ["pb"]]
