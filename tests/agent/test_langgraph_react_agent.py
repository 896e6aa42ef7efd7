"""LangGraphReactAgent: module surface, construction, the graph and whole runs with a chat model."""

import asyncio
import concurrent.futures
import dataclasses
import inspect
import pathlib
import sys
import typing

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from langchain_core.messages import AIMessage, HumanMessage, SystemMessage, ToolMessage  # noqa: E402
from langchain_core.tools import tool  # noqa: E402
from langgraph.checkpoint.memory import InMemorySaver  # noqa: E402
from langgraph.graph import END  # noqa: E402
from bounds import scaled  # noqa: E402
from react_agent_tools import add, echo, explode, make_slow_fast, publish  # noqa: E402
from scripted_models import ScriptedChatModel, final_answer, tool_call_message  # noqa: E402
from typing_extensions import TypedDict  # noqa: E402
from vesk_core.schema import Chunk  # noqa: E402

from vesk_agents.agent import langgraph_react_agent as lra  # noqa: E402
from vesk_agents.agent.base_langgraph_agent import BaseLangGraphAgent  # noqa: E402
from vesk_agents.utils.langgraph.tool_output_management import ToolOutputConfig, ToolOutputManager  # noqa: E402

LOGGER = lra.logger.name

OPERATIONS = [
    "__init__", "_handle_tool_artifacts", "define_graph", "_create_agent_node", "_create_tool_node_logic",
    "_execute_tool_calls", "_accumulate_tool_result", "_build_tool_state_updates", "_create_should_continue_logic",
    "_add_usage_metadata_to_tool_message", "_process_tool_usage", "_process_command_tool_output",
    "_process_simple_tool_output", "_process_legacy_tool_output", "_run_single_tool_call",
    "_execute_tool_with_management", "_resolve_tool_arguments", "_create_enhanced_tool_config",
    "_extract_thread_id_from_config", "_handle_automatic_tool_storage", "_process_tool_output_result",
    "_handle_command_output", "_handle_string_output", "_handle_legacy_output", "_process_legacy_metadata",
    "_attach_previous_step_ids_to_message", "_execute_tool_with_streaming", "_emit_tool_error_event",
    "_handle_lm_invoker_call", "_handle_langchain_model_call", "_prepare_graph_input", "_resolve_tool_metadata",
    "_apply_agent_defaults", "_apply_global_metadata", "_apply_per_tool_metadata", "_sanitize_tool_names_map",
    "_create_tool_config", "_extract_references_from_tool", "_extract_storable_data",
    "_build_tool_output_aware_instruction", "_format_graph_output",
]
ASYNC_OPERATIONS = {
    "_execute_tool_calls", "_run_single_tool_call", "_execute_tool_with_management", "_execute_tool_with_streaming",
    "_handle_lm_invoker_call", "_handle_langchain_model_call",
}


@pytest.fixture
def records(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    return lambda level: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


def make(responses=(), **kwargs):
    kwargs.setdefault("name", "calc")
    kwargs.setdefault("model", ScriptedChatModel(responses=list(responses)))
    return lra.LangGraphReactAgent(**kwargs)


# ---------------------------------------------------------------- module surface


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("DEFAULT_INSTRUCTION", "You are a helpful assistant. Use the available tools to help answer questions."),
        ("TOOL_RUN_STREAMING_METHOD", "arun_streaming"),
        ("SAVE_OUTPUT_HISTORY", "save_output_history"),
        ("FORMAT_AGENT_REFERENCE", "_format_agent_reference"),
        ("TOOL_OUTPUT_MANAGER_KEY", "tool_output_manager"),
        ("CALL_ID_KEY", "call_id"),
    ],
)
def test_module_constants(name, value):
    assert getattr(lra, name) == value


def test_module_logger_is_named_after_the_module():
    assert lra.logger.name == "vesk_agents.agent.langgraph_react_agent"


def test_operations_are_defined_in_order_and_async_where_declared():
    own = [name for name in lra.LangGraphReactAgent.__dict__ if name in OPERATIONS]
    assert own == OPERATIONS
    for name in OPERATIONS:
        function = inspect.unwrap(getattr(lra.LangGraphReactAgent, name))
        assert inspect.iscoroutinefunction(function) == (name in ASYNC_OPERATIONS), name


def test_constructor_signature():
    parameters = list(inspect.signature(lra.LangGraphReactAgent.__init__).parameters.values())
    assert [(p.name, p.default) for p in parameters[1:10]] == [
        ("name", inspect.Parameter.empty), ("instruction", lra.DEFAULT_INSTRUCTION), ("model", None),
        ("tools", None), ("agents", None), ("description", None), ("thread_id_key", "thread_id"),
        ("event_emitter", None), ("tool_output_manager", None),
    ]
    assert parameters[10].kind is inspect.Parameter.VAR_KEYWORD


@pytest.mark.parametrize(
    ("record", "fields"),
    [
        (lra.ToolCallResult, ["messages", "artifacts", "metadata_delta", "references", "step_usage"]),
        (lra.ToolStorageParams, ["tool", "tool_output", "tool_call", "tool_call_id", "resolved_args", "state"]),
    ],
)
def test_records_are_data_classes_without_defaults(record, fields):
    assert [f.name for f in dataclasses.fields(record)] == fields
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(record))
    with pytest.raises(TypeError):
        record()
    assert record(*range(len(fields))) == record(*range(len(fields)))


def test_react_agent_state_declares_its_merge_rules():
    hints = typing.get_type_hints(lra.ReactAgentState, include_extras=True)
    assert list(hints) == [
        "messages", "is_last_step", "remaining_steps", "event_emitter", "artifacts", "references", "metadata",
        "tool_output_manager", "total_usage",
    ]
    assert hints["messages"].__metadata__ == (lra.add_messages,)
    assert hints["references"].__metadata__ == (lra.add_references_chunks,)
    assert hints["total_usage"].__metadata__ == (lra.add_usage_metadata,)
    assert hints["is_last_step"] == lra.IsLastStep
    assert hints["remaining_steps"] == lra.RemainingSteps
    for plain in ("event_emitter", "artifacts", "metadata", "tool_output_manager"):
        assert not hasattr(hints[plain], "__metadata__")
    assert lra.ReactAgentState.__module__ == lra.__name__


@pytest.mark.parametrize("alias", ["LangGraphAgent", "LangChainAgent"])
def test_alias_classes(alias):
    cls = getattr(lra, alias)
    assert cls.__name__ == alias
    assert cls.__bases__ == (lra.LangGraphReactAgent,)
    assert cls.__doc__ == "Alias for LangGraphReactAgent."
    assert not set(cls.__dict__) - {"__module__", "__qualname__", "__doc__", "__abstractmethods__", "_abc_impl"}
    agent = cls(name="aliased", model=ScriptedChatModel(responses=["hi"]))
    assert isinstance(agent, lra.LangGraphReactAgent)
    assert agent.run("hello")["output"] == "hi"


def test_the_agent_package_exports_the_react_agent_and_its_aliases():
    import vesk_agents.agent as package

    assert package.LangGraphReactAgent is lra.LangGraphReactAgent
    assert package.LangGraphAgent is lra.LangGraphAgent
    assert package.LangChainAgent is lra.LangChainAgent
    assert {"LangGraphReactAgent", "LangGraphAgent", "LangChainAgent"} <= set(package.__all__)


# ---------------------------------------------------------------- construction and graph


def test_construction_defaults():
    model = ScriptedChatModel()
    agent = lra.LangGraphReactAgent("plain", model=model)
    assert isinstance(agent, BaseLangGraphAgent)
    assert agent.instruction == lra.DEFAULT_INSTRUCTION
    assert agent.model is model
    assert agent.state_schema is lra.ReactAgentState
    assert agent.tool_output_manager is None
    assert agent.thread_id_key == "thread_id"


def test_positional_construction_and_tool_output_manager():
    manager = ToolOutputManager(ToolOutputConfig())
    model = ScriptedChatModel()
    agent = lra.LangGraphReactAgent("pos", "Be brief.", model, [echo], None, "desc", "tid", None, manager)
    assert (agent.instruction, agent.description, agent.thread_id_key) == ("Be brief.", "desc", "tid")
    assert agent.tool_output_manager is manager
    assert [t.name for t in agent.resolved_tools] == ["echo"]


def nodes(agent):
    return set(agent._compiled_graph.get_graph().nodes) - {"__start__", "__end__"}


def test_graph_without_tools_has_only_the_agent_node():
    agent = make([tool_call_message(("echo", {"text": "x"}))])
    assert nodes(agent) == {"agent"}
    # The run ends after the one model call, even though the reply asks for a tool.
    result = agent.run("hi")
    assert len(agent.model.calls) == 1
    assert result["full_final_state"]["messages"][-1].tool_calls


def test_graph_with_tools_loops_between_agent_and_tools():
    agent = make(tools=[echo])
    graph = agent._compiled_graph.get_graph()
    assert nodes(agent) == {"agent", "tools"}
    edges = {(e.source, e.target, e.conditional) for e in graph.edges}
    assert ("tools", "agent", False) in edges
    assert ("agent", "tools", True) in edges and ("agent", "__end__", True) in edges


def test_state_schema_keyword_replaces_the_react_state():
    class OtherState(TypedDict):
        messages: typing.Annotated[list, lra.add_messages]

    agent = make(["fine"], state_schema=OtherState)
    assert agent.state_schema is OtherState
    state = agent.run("hi")["full_final_state"]
    assert set(state) == {"messages"}


def test_checkpointer_reaches_the_compiled_graph():
    saver = InMemorySaver()
    agent = make(["one", "two"], checkpointer=saver)
    assert agent._compiled_graph.checkpointer is saver
    config = {"thread_id": "t-1"}
    agent.run("first", configurable=config)
    second = agent.run("second", configurable=config)
    assert [m.content for m in second["full_final_state"]["messages"]] == ["first", "one", "second", "two"]


class RecordingDelegation:
    def __init__(self, parent_agent=None):
        self.parent_agent = parent_agent
        self.registered = []
        self.tools = []

    def register_resources(self, agents):
        self.registered.append(list(agents))
        self.tools = [echo]
        return self.tools

    def get_tools(self):
        return list(self.tools)


@pytest.mark.parametrize("agents", [None, [], ()])
def test_no_agents_registers_nothing(monkeypatch, records, agents):
    monkeypatch.setattr("vesk_agents.agent.base_langgraph_agent.DelegationToolManager", RecordingDelegation)
    agent = make(agents=agents)
    assert agent.delegation_tool_manager.registered == []
    assert not [m for m in records("INFO") if "delegation agents" in m]


def test_agents_become_delegation_tools_and_rebuild_the_graph(monkeypatch):
    monkeypatch.setattr("vesk_agents.agent.base_langgraph_agent.DelegationToolManager", RecordingDelegation)
    sub = object()
    agent = make(agents=(sub,))
    assert agent.delegation_tool_manager.registered == [[sub]]
    assert [t.name for t in agent.resolved_tools] == ["echo"]
    assert nodes(agent) == {"agent", "tools"}


async def test_no_usable_model_fails_at_the_first_model_call():
    agent = lra.LangGraphReactAgent("nomodel", model=object())
    with pytest.raises(RuntimeError) as info:
        await agent.arun("hi")
    cause = info.value.__cause__
    assert isinstance(cause, ValueError)
    assert str(cause) == "Agent 'nomodel': No valid LMInvoker or LangChain model configured for ReAct agent node."


# ---------------------------------------------------------------- continuation rule


@pytest.mark.parametrize(
    ("state", "expected"),
    [
        ({}, END),
        ({"messages": []}, END),
        ({"messages": [AIMessage(content="done")]}, END),
        ({"messages": [HumanMessage(content="hi")]}, END),
        ({"messages": [tool_call_message(("echo", {"text": "x"}))]}, "tools"),
        ({"messages": [tool_call_message(("echo", {"text": "x"}))], "is_last_step": False}, "tools"),
    ],
)
def test_should_continue(state, expected):
    should_continue = make()._create_should_continue_logic(END)
    assert should_continue.__name__ == "should_continue"
    assert should_continue(state) == expected


def test_should_continue_ends_on_the_last_step(records):
    should_continue = make()._create_should_continue_logic("stop-here")
    state = {"messages": [tool_call_message(("echo", {"text": "x"}))], "is_last_step": True}
    assert should_continue(state) == "stop-here"
    assert records("DEBUG") == ["Agent 'calc': Reached last step, ending execution"]


async def test_step_limit_is_read_from_langgraph_managed_values():
    loop_forever = [tool_call_message(("echo", {"text": str(i)})) for i in range(20)]
    agent = make(loop_forever, tools=[echo])
    graph_input = agent._prepare_graph_input("loop")
    state = await agent._compiled_graph.ainvoke(
        graph_input, config={"recursion_limit": 6, "configurable": {"thread_id": "t"}}
    )
    # agent, tools, agent, tools, agent, tools... the sixth step is the last: the model's
    # reply there still asks for a tool, and the run ends without a recursion error.
    assert len(agent.model.calls) == 3
    assert isinstance(state["messages"][-1], AIMessage) and state["messages"][-1].tool_calls


# ---------------------------------------------------------------- node functions


async def test_agent_node_uses_the_chat_model_with_the_instruction_and_bound_tools():
    model = ScriptedChatModel(responses=[final_answer("hello", usage={"input_tokens": 2, "output_tokens": 1,
                                                                       "total_tokens": 3})])
    agent = make(model=model, tools=[echo], instruction="Be kind.")
    node = agent._create_agent_node()
    assert node.__name__ == "agent_node"
    assert list(inspect.signature(node).parameters) == ["state", "config"]
    update = await node({"messages": [HumanMessage(content="hi")]}, {"configurable": {"thread_id": "t"}})
    assert [m.content for m in update["messages"]] == ["hello"]
    assert update["total_usage"] == {"input_tokens": 2, "output_tokens": 1, "total_tokens": 3}
    prompt = model.calls[0]
    assert isinstance(prompt[0], SystemMessage) and prompt[0].content == "Be kind."
    assert prompt[1].content == "hi"
    assert [t.name for t in model.bound_tools] == ["echo"]


async def test_agent_node_without_tools_does_not_bind_and_reply_without_usage_has_no_usage_key():
    model = ScriptedChatModel(responses=[AIMessage(content="plain")])
    model.bound_tools = ["untouched"]
    agent = make(model=model)
    update = await agent._create_agent_node()({"messages": [HumanMessage(content="hi")]})
    assert list(update) == ["messages"]
    assert model.bound_tools == ["untouched"]


@pytest.mark.parametrize(
    "state",
    [
        {},
        {"messages": []},
        {"messages": [HumanMessage(content="hi")]},
        {"messages": [ToolMessage(content="x", tool_call_id="1")]},
        {"messages": [AIMessage(content="no tools")]},
    ],
)
async def test_tool_node_returns_an_empty_update_when_there_is_nothing_to_run(state):
    node = make(tools=[echo])._create_tool_node_logic()
    assert node.__name__ == "tool_node_logic"
    assert await node(state) == {}


async def test_tool_node_of_an_agent_without_tools_runs_nothing():
    node = make()._create_tool_node_logic()
    assert await node({"messages": [tool_call_message(("echo", {"text": "x"}))]}) == {}


# ---------------------------------------------------------------- graph input and output


def test_prepare_graph_input_from_text():
    manager = ToolOutputManager(ToolOutputConfig())
    agent = make(tool_output_manager=manager)
    graph_input = agent._prepare_graph_input("question")
    assert list(graph_input) == ["messages", "event_emitter", "artifacts", "metadata", "tool_output_manager"]
    assert [type(m) for m in graph_input["messages"]] == [HumanMessage]
    assert graph_input["messages"][0].content == "question"
    assert graph_input["event_emitter"] is None
    assert graph_input["artifacts"] == [] and graph_input["metadata"] == {}
    assert graph_input["tool_output_manager"] is manager


def test_prepare_graph_input_keywords():
    agent = make()
    earlier = [HumanMessage(content="a"), AIMessage(content="b")]
    metadata = {"k": 1}
    emitter = object()
    graph_input = agent._prepare_graph_input(
        {"query": "c", "other": 1}, messages=earlier, metadata=metadata, event_emitter=emitter
    )
    assert [m.content for m in graph_input["messages"]] == ["a", "b", "c"]
    assert len(earlier) == 2
    assert graph_input["metadata"] is metadata
    assert graph_input["event_emitter"] is emitter


@pytest.mark.parametrize("bad", [{"no": "query"}, ["q"], 3])
def test_prepare_graph_input_rejects_other_inputs(bad):
    with pytest.raises(TypeError) as info:
        make()._prepare_graph_input(bad)
    assert str(info.value) == f"Unsupported input type for LangGraphReactAgent: {type(bad)}"


def test_format_graph_output():
    agent = make()
    assert agent._format_graph_output({"messages": [AIMessage(content="answer")]}) == "answer"
    assert agent._format_graph_output({}) == "Error: Could not extract output from agent's final state."


# ---------------------------------------------------------------- whole runs


async def test_arun_with_tools_answers_and_sums_token_usage():
    model = ScriptedChatModel(
        responses=[
            tool_call_message(("add", {"a": 2, "b": 3}, "c1"), ("echo", {"text": "hi"}, "c2")),
            tool_call_message(("publish", {"title": "T"}, "c3")),
            final_answer("all done"),
        ]
    )
    agent = make(model=model, tools=[add, echo, publish])
    result = await agent.arun("work")
    state = result["full_final_state"]
    assert result["output"] == "all done"
    tool_messages = [m for m in state["messages"] if isinstance(m, ToolMessage)]
    assert {m.tool_call_id: m.content for m in tool_messages} == {"c1": "5", "c2": "hi", "c3": "published T"}
    # Three model calls of 10/5/15 each, plus the publish tool's 3/4/7.
    assert state["total_usage"] == {"input_tokens": 33, "output_tokens": 19, "total_tokens": 52}
    assert state["artifacts"][-1]["name"] == "b.txt"
    # The second model call saw the tool results of the first.
    assert [m.content for m in model.calls[1] if isinstance(m, ToolMessage)] in (["5", "hi"], ["hi", "5"])


async def test_a_run_with_async_tools_never_waits_on_the_thread_pool():
    # The routing after each model call runs on the event loop, not in the
    # default executor, so a run with async tools makes no thread round trip.
    class NoThreads(concurrent.futures.ThreadPoolExecutor):
        def submit(self, fn, /, *args, **kwargs):
            raise AssertionError(f"thread pool used for {fn!r}")

    @tool
    async def shout(text: str) -> str:
        """Shout the text."""
        return text.upper()

    asyncio.get_running_loop().set_default_executor(NoThreads())
    agent = make([tool_call_message(("shout", {"text": "a"})), tool_call_message(("shout", {"text": "b"})), "done"],
                 tools=[shout])
    result = await agent.arun("go")
    assert result["output"] == "done"
    assert [m.content for m in result["full_final_state"]["messages"] if isinstance(m, ToolMessage)] == ["A", "B"]


async def test_a_coroutine_routing_of_a_subclass_still_routes():
    class AsyncRouting(lra.LangGraphReactAgent):
        def _create_should_continue_logic(self, end_node):
            sync = super()._create_should_continue_logic(end_node)

            async def should_continue(state):
                return sync(state)

            return should_continue

    agent = AsyncRouting(name="calc", model=ScriptedChatModel(responses=[tool_call_message(("echo", {"text": "x"})),
                                                                         "done"]), tools=[echo])
    result = await agent.arun("go")
    assert result["output"] == "done"
    assert [m.content for m in result["full_final_state"]["messages"] if isinstance(m, ToolMessage)] == ["x"]


def test_run_is_the_synchronous_form():
    agent = make([tool_call_message(("add", {"a": 1, "b": 1})), "two"], tools=[add])
    assert agent.run("1+1")["output"] == "two"


async def test_parallel_tool_calls_run_as_concurrent_tasks():
    slow, fast, order = make_slow_fast()
    model = ScriptedChatModel(
        responses=[tool_call_message(("slow", {"text": "s"}, "s1"), ("fast", {"text": "f"}, "f1")), "both"]
    )
    agent = make(model=model, tools=[slow, fast])
    result = await asyncio.wait_for(agent.arun("go"), timeout=scaled(10))
    assert order == ["fast", "slow"]
    tool_messages = [m for m in result["full_final_state"]["messages"] if isinstance(m, ToolMessage)]
    # Folded in completion order.
    assert [m.tool_call_id for m in tool_messages] == ["f1", "s1"]


async def test_a_failing_tool_becomes_its_message_and_the_run_goes_on(records):
    model = ScriptedChatModel(
        responses=[tool_call_message(("explode", {"text": "x"}, "e1"), ("echo", {"text": "ok"}, "o1")), "recovered"]
    )
    agent = make(model=model, tools=[explode, echo])
    result = await agent.arun("try")
    contents = {m.tool_call_id: m.content for m in result["full_final_state"]["messages"] if isinstance(m, ToolMessage)}
    assert contents == {"e1": "Error executing tool 'explode': boom", "o1": "ok"}
    assert result["output"] == "recovered"
    assert "Tool execution error: boom" in records("ERROR")


async def test_references_and_artifacts_fold_into_the_state():
    from react_agent_tools import CitingTool, legacy_report

    model = ScriptedChatModel(
        responses=[
            tool_call_message(("cite", {"source": "s1"}), ("legacy_report", {"topic": "t"})),
            tool_call_message(("cite", {"source": "s2"})),
            "cited",
        ]
    )
    agent = make(model=model, tools=[CitingTool(), legacy_report])
    state = (await agent.arun("cite"))["full_final_state"]
    assert [c.content for c in state["references"]] == ["content of s1", "content of s2"]
    assert all(isinstance(c, Chunk) for c in state["references"])
    assert [a["name"] for a in state["artifacts"]] == ["a.txt"]
    # A legacy output's metadata stays on its message; its previous step ids reach no state metadata.
    assert state["metadata"] == {}
    legacy = next(m for m in state["messages"] if isinstance(m, ToolMessage) and m.content == "report on t")
    assert legacy.response_metadata["previous_step_ids"] == ["sub_1", "sub_2"]
    assert legacy.response_metadata["usage_metadata"] == {"input_tokens": 3, "output_tokens": 4, "total_tokens": 7}


async def test_command_metadata_is_merged_into_the_request_metadata():
    from react_agent_tools import ConfigRecorder

    recorder = ConfigRecorder()
    model = ScriptedChatModel(
        responses=[tool_call_message(("publish", {"title": "T"})), tool_call_message(("record_config", {"text": "x"})),
                   "ok"]
    )
    agent = make(model=model, tools=[publish, recorder])
    metadata = {"tool_configs": {"record_config": {"level": 1}}, "user": "u"}
    state = (await agent.arun("go", metadata=metadata))["full_final_state"]
    assert state["metadata"] == {"tool_configs": {"record_config": {"level": 1}}, "user": "u", "published": "T"}
    assert metadata == {"tool_configs": {"record_config": {"level": 1}}, "user": "u"}
    # The tool of the later step still gets its request configuration.
    (config,) = recorder.configs
    assert config["metadata"]["level"] == 1 and config["metadata"]["published"] == "T"


# A lone surrogate ("\ud800": valid in a str, without a UTF-8 form) in any text a caller hands in is
# carried as Python carries it, as LangGraph's prebuilt agent does.
SURROGATE = "\ud800"


@tool
def refuse(text: str) -> str:
    """Fails with a text that holds a lone surrogate."""
    raise ValueError(f"no {text}")


@pytest.mark.parametrize("where", ["query", "name", "thread id", "tool error text"])
async def test_a_lone_surrogate_in_a_callers_text_is_carried_as_it_is(lone_surrogates_in_logs, where):
    text = f"x{SURROGATE}"
    responses = [tool_call_message(("refuse", {"text": text}, "r1")), "done"] if where == "tool error text" else ["done"]
    agent = make(model=ScriptedChatModel(responses=responses), tools=[refuse],
                 name=text if where == "name" else "calc")
    result = await agent.arun(text if where == "query" else "q",
                              configurable={"thread_id": text if where == "thread id" else "t1"})
    assert result["output"] == "done"
    messages = result["full_final_state"]["messages"]
    if where == "query":
        assert messages[0].content == text
    if where == "tool error text":
        assert next(m for m in messages if isinstance(m, ToolMessage)).content == f"Error executing tool 'refuse': no {text}"
    chunks = [c async for c in make(model=ScriptedChatModel(responses=["done"]), name=text).arun_a2a_stream(text)]
    assert chunks[0]["metadata"]["agent_name"] == text


def test_a_model_id_with_a_lone_surrogate_is_refused_in_the_packages_words(lone_surrogates_in_logs):
    with pytest.raises(RuntimeError) as refused:
        lra.LangGraphReactAgent(name="calc", model=f"openai/gpt{SURROGATE}")
    assert str(refused.value).startswith(f"Failed to build LM Invoker from model 'openai/gpt{SURROGATE}': ")
    assert "Unable to cast" not in str(refused.value)
