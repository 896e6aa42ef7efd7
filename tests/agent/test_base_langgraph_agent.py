"""BaseLangGraphAgent: module declarations, class layout, construction and the operation mode."""

import asyncio
import contextvars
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

from langchain_core.messages import BaseMessage  # noqa: E402
from langgraph.checkpoint.memory import InMemorySaver  # noqa: E402
from langgraph.graph import add_messages  # noqa: E402
from langgraph_agents import ChatGraphAgent, make_tool  # noqa: E402
from scripted_models import ScriptedChatModel  # noqa: E402
from vesk_core.event import EventEmitter  # noqa: E402

from vesk_agents.agent import base_langgraph_agent as bla  # noqa: E402
from vesk_agents.agent.base_agent import BaseAgent  # noqa: E402
from vesk_agents.agent.base_langgraph_agent import BaseLangGraphAgent  # noqa: E402
from vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager  # noqa: E402
from vesk_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager  # noqa: E402

# Operations of this class in definition order, without those of the typed event stream
# (which has its own tests).
OPERATIONS = [
    "__init__",
    "set_operation_mode",
    "_default_memory_agent_id",
    "_memory_enabled",
    "_memory_search",
    "_format_memory_hits_prefix",
    "_augment_query_with_memory",
    "_memory_save_interaction",
    "_resolve_and_validate_tools",
    "_initialize_memory_from_kwargs",
    "_configure_injected_tool",
    "_should_auto_inject_config",
    "_auto_inject_config_capabilities",
    "_apply_agent_config_to_tool",
    "_get_agent_config_for_tool",
    "_sanitize_tool_names",
    "_build_and_compile_graph",
    "define_graph",
    "_prepare_graph_input",
    "_format_graph_output",
    "_extract_metadata_from_kwargs",
    "_extract_output_from_dict_state",
    "_extract_output_from_list_state",
    "_extract_output_from_final_state",
    "register_a2a_agents",
    "register_delegation_agents",
    "update_regular_tools",
    "_rebuild_resolved_tools",
    "_rebuild_graph",
    "run",
    "arun",
    "_arun",
    "_stream_with_lm_invoker",
    "_create_graph_config",
    "_process_langgraph_event",
    "_stream_with_langgraph",
    "arun_stream",
    "_arun_stream",
    "add_mcp_server",
    "_register_mcp_tools",
]
ASYNC_OPERATIONS = {"arun", "_arun", "_register_mcp_tools"}
STREAM_OPERATIONS = {"_stream_with_lm_invoker", "_stream_with_langgraph", "arun_stream", "_arun_stream"}


def make(tools=None, **kwargs):
    kwargs.setdefault("name", "helper")
    kwargs.setdefault("instruction", "Help.")
    kwargs.setdefault("model", ScriptedChatModel())
    return ChatGraphAgent(tools=tools, **kwargs)


# ---------------------------------------------------------------- module declarations


@pytest.mark.parametrize(
    ("variable", "name", "default"),
    [
        ("_THREAD_ID_CVAR", "vesk_agents_thread_id", None),
        ("_STEP_COUNTER_CVAR", "vesk_agents_step_counter", None),
        ("_OPERATION_MODE_CVAR", "vesk_agents_operation_mode", "parallel"),
    ],
)
def test_context_variables(variable, name, default):
    var = getattr(bla, variable)
    assert isinstance(var, contextvars.ContextVar)
    assert var.name == name
    assert contextvars.Context().run(var.get) == default


def test_streaming_context_is_a_dataclass_with_fields_in_order():
    assert dataclasses.is_dataclass(bla._StreamingContext)
    fields = dataclasses.fields(bla._StreamingContext)
    assert [f.name for f in fields] == [
        "original_query",
        "augmented_query",
        "graph_input",
        "config",
        "memory_user_id",
        "current_thread_id",
        "token",
        "final_event_yielded",
        "pending_artifacts",
        "seen_artifact_hashes",
        "processed_message_count",
        "final_state",
        "last_final_content",
        "saved_memory",
    ]
    required = [f.name for f in fields if f.default is dataclasses.MISSING]
    assert required == [f.name for f in fields][:7]


def streaming_context(**kwargs):
    return bla._StreamingContext(
        original_query="q",
        augmented_query="q",
        graph_input={},
        config={},
        memory_user_id=None,
        current_thread_id="t",
        token=None,
        **kwargs,
    )


def test_streaming_context_defaults_and_fresh_containers():
    first, second = streaming_context(), streaming_context()
    assert (first.final_event_yielded, first.processed_message_count, first.saved_memory) == (False, 0, False)
    assert first.last_final_content is None
    assert (first.pending_artifacts, first.seen_artifact_hashes, first.final_state) == ([], set(), {})
    assert first.pending_artifacts is not second.pending_artifacts
    assert first.seen_artifact_hashes is not second.seen_artifact_hashes
    assert first.final_state is not second.final_state


def test_streaming_context_keeps_containers_passed_in():
    pending, seen, state = [{"a": 1}], {"h"}, {"messages": []}
    record = streaming_context(pending_artifacts=pending, seen_artifact_hashes=seen, final_state=state)
    assert record.pending_artifacts is pending
    assert record.seen_artifact_hashes is seen
    assert record.final_state is state


def test_streaming_context_requires_its_first_seven_fields():
    with pytest.raises(TypeError):
        bla._StreamingContext(original_query="q")


def test_default_agent_state_has_one_messages_key_merged_by_add_messages():
    hints = typing.get_type_hints(bla.DefaultAgentState, include_extras=True)
    assert list(hints) == ["messages"]
    messages = hints["messages"]
    assert typing.get_origin(messages) is typing.Annotated
    assert typing.get_args(messages) == (list[BaseMessage], add_messages)
    assert bla.DefaultAgentState.__module__ == "vesk_agents.agent.base_langgraph_agent"


def test_module_logger_is_named_after_the_module():
    assert bla.logger.name == "vesk_agents.agent.base_langgraph_agent"


# ---------------------------------------------------------------- class layout


def test_class_derives_from_base_agent_and_is_abstract():
    assert BaseLangGraphAgent.__bases__ == (BaseAgent,)
    assert BaseLangGraphAgent.__abstractmethods__ == frozenset(
        {"define_graph", "_prepare_graph_input", "_format_graph_output"}
    )
    with pytest.raises(TypeError, match="Can't instantiate abstract class BaseLangGraphAgent"):
        BaseLangGraphAgent(name="a", instruction="i")


def test_operations_in_definition_order():
    # The typed event stream's operations stand between and after these.
    defined = [name for name, value in vars(BaseLangGraphAgent).items() if callable(value)]
    assert [name for name in defined if name in OPERATIONS] == OPERATIONS


def test_class_declares_no_data():
    data = [
        name
        for name, value in vars(BaseLangGraphAgent).items()
        if not callable(value) and not (name.startswith("__") and name.endswith("__")) and name != "_abc_impl"
    ]
    assert data == []


@pytest.mark.parametrize("operation", OPERATIONS)
def test_operation_kinds(operation):
    function = vars(BaseLangGraphAgent)[operation]
    assert inspect.iscoroutinefunction(function) == (operation in ASYNC_OPERATIONS)
    assert inspect.isasyncgenfunction(function) == (operation in STREAM_OPERATIONS)


def test_constructor_signature():
    signature = inspect.signature(BaseLangGraphAgent.__init__)
    defaults = {name: p.default for name, p in signature.parameters.items()}
    assert list(defaults) == [
        "self",
        "name",
        "instruction",
        "description",
        "model",
        "tools",
        "state_schema",
        "thread_id_key",
        "event_emitter",
        "checkpointer",
        "kwargs",
    ]
    assert defaults["thread_id_key"] == "thread_id"
    assert all(defaults[n] is None for n in ("description", "model", "tools", "state_schema", "checkpointer"))


def test_memory_prefix_default_is_read_when_the_class_is_defined():
    signature = inspect.signature(BaseLangGraphAgent._format_memory_hits_prefix)
    assert signature.parameters["max_items"].default == 8


@pytest.mark.parametrize("missing", ["define_graph", "_prepare_graph_input", "_format_graph_output"])
def test_subclass_without_one_abstract_operation_is_refused(missing):
    namespace = {
        name: (lambda self, *args, **kwargs: None)
        for name in ("define_graph", "_prepare_graph_input", "_format_graph_output")
        if name != missing
    }
    Partial = type("Partial", (BaseLangGraphAgent,), namespace)
    with pytest.raises(TypeError, match="Can't instantiate abstract class Partial"):
        Partial(name="a", instruction="i")


class CallsUp(ChatGraphAgent):
    """Reaches the base bodies of the abstract operations."""

    def _prepare_graph_input(self, input_data, **kwargs):
        return BaseLangGraphAgent._prepare_graph_input(self, input_data, **kwargs)

    def _format_graph_output(self, final_state_result):
        return BaseLangGraphAgent._format_graph_output(self, final_state_result)


@pytest.mark.parametrize(
    ("call", "operation"),
    [
        (lambda agent: agent._prepare_graph_input("q", metadata={}), "_prepare_graph_input"),
        (lambda agent: agent._format_graph_output({}), "_format_graph_output"),
        (lambda agent: BaseLangGraphAgent.define_graph(agent, None), "define_graph"),
    ],
)
def test_base_bodies_name_the_agent(call, operation):
    agent = CallsUp(name="bot", instruction="i", model=ScriptedChatModel())
    with pytest.raises(NotImplementedError) as caught:
        call(agent)
    assert str(caught.value) == f"Agent 'bot': Subclasses must implement {operation} method"


def test_define_graph_calling_up_fails_construction():
    class Lazy(ChatGraphAgent):
        def define_graph(self, graph_builder):
            return BaseLangGraphAgent.define_graph(self, graph_builder)

    with pytest.raises(RuntimeError) as caught:
        Lazy(name="lazy", instruction="i")
    assert str(caught.value) == (
        "Failed to build LangGraph for agent 'lazy': Agent 'lazy': Subclasses must implement define_graph method"
    )
    assert isinstance(caught.value.__cause__, NotImplementedError)


# ---------------------------------------------------------------- construction


class Counting(ChatGraphAgent):
    """Counts define_graph calls and what existed at the first one."""

    def define_graph(self, graph_builder):
        self.builds = getattr(self, "builds", 0) + 1
        self.maps_at_first_build = hasattr(self, "_tool_parent_map_by_thread")
        return super().define_graph(graph_builder)


@pytest.mark.parametrize("tools", [None, [], ()], ids=["none", "empty-list", "empty-tuple"])
def test_no_tools_gives_empty_lists_and_one_build(tools):
    agent = Counting(name="a", instruction="i", model=ScriptedChatModel(), tools=tools)
    assert agent.tools == [] and isinstance(agent.tools, list)
    assert agent.tools is not tools
    assert agent.regular_tools == [] and agent.resolved_tools == [] and agent.mcp_tools == []
    assert agent.builds == 1


def test_absent_tools_gives_an_empty_list():
    agent = Counting(name="a", instruction="i", model=ScriptedChatModel())
    assert agent.tools == [] and agent.builds == 1


def test_tuple_of_tools_becomes_a_new_list_shared_by_the_tool_lists():
    first, second = make_tool("first"), make_tool("second")
    given = (first, second)
    agent = make(tools=given)
    assert isinstance(agent.tools, list) and agent.tools == [first, second]
    assert agent.regular_tools == [first, second]
    assert agent.resolved_tools is not agent.regular_tools
    assert [id(t) for t in agent.resolved_tools] == [id(first), id(second)]


def test_list_of_tools_is_copied_for_the_base():
    given = [make_tool("only")]
    agent = make(tools=given)
    assert agent.tools == given and agent.tools is not given


def test_attributes_set_by_the_constructor():
    emitter, saver = EventEmitter(), InMemorySaver()
    agent = make(thread_id_key="conversation", event_emitter=emitter, checkpointer=saver)
    assert agent.state_schema is None
    assert agent.thread_id_key == "conversation"
    assert agent.event_emitter is emitter and agent.checkpointer is saver
    assert agent.memory is None and agent._mem0_client is None
    assert isinstance(agent.a2a_tool_manager, A2AToolManager)
    assert isinstance(agent.delegation_tool_manager, DelegationToolManager)
    assert agent.delegation_tool_manager.parent_agent is agent
    assert agent.a2a_tool_manager.get_tools() == [] and agent.delegation_tool_manager.get_tools() == []
    maps = [
        agent._tool_parent_map_by_thread,
        agent._completed_tool_steps_by_thread,
        agent._last_status_step_id_by_thread,
        agent._coordinator_completed_tool_steps_by_thread,
    ]
    assert maps == [{}, {}, {}, {}]
    assert len({id(m) for m in maps}) == 4
    assert agent._compiled_graph is not None


def test_base_attributes_come_from_base_agent():
    agent = make(description="Adds numbers.", tool_configs={"x": {"a": 1}})
    assert (agent.name, agent.instruction, agent.description) == ("helper", "Help.", "Adds numbers.")
    assert agent.lm_invoker is None and isinstance(agent.model, ScriptedChatModel)
    assert agent.mcp_config == {} and agent.tool_configs == {"x": {"a": 1}}


def test_memory_options_also_reach_the_base_constructor(monkeypatch):
    seen = {}
    original = BaseAgent.__init__

    def spy(self, *args, **kwargs):
        seen.update(kwargs)
        original(self, *args, **kwargs)

    monkeypatch.setattr(BaseAgent, "__init__", spy)
    make(memory_retrieval_limit=3, memory_namespace="ns", agent_id="me")
    assert {"memory_retrieval_limit": 3, "memory_namespace": "ns", "agent_id": "me"}.items() <= seen.items()
    assert isinstance(seen["tools"], list)


def test_define_graph_runs_before_the_per_thread_maps_and_subclass_statements():
    class Later(Counting):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.builds_when_constructor_continued = self.builds

    agent = Later(name="a", instruction="i", model=ScriptedChatModel())
    assert agent.maps_at_first_build is False
    assert agent.builds_when_constructor_continued == 1


def test_construction_logs_resolution_and_compilation(caplog):
    caplog.set_level("INFO", logger=bla.logger.name)
    make(tools=[make_tool("one")])
    messages = [r.getMessage() for r in caplog.records if r.name == bla.logger.name]
    assert messages == [
        "Agent 'helper': Resolved 1 regular tools for LangGraph",
        "Agent 'helper': Successfully compiled LangGraph with 1 total tools",
    ]


# ---------------------------------------------------------------- operation mode


@pytest.mark.parametrize("mode", ["parallel", "sequential"])
def test_set_operation_mode_sets_the_context_variable(mode):
    def body():
        make().set_operation_mode(mode)
        return bla._OPERATION_MODE_CVAR.get()

    assert contextvars.copy_context().run(body) == mode


@pytest.mark.parametrize("mode", ["Parallel", "SEQUENTIAL", "", "parallel "])
def test_set_operation_mode_refuses_other_texts_and_keeps_the_mode(mode):
    def body():
        agent = make()
        agent.set_operation_mode("sequential")
        with pytest.raises(ValueError) as caught:
            agent.set_operation_mode(mode)
        return str(caught.value), bla._OPERATION_MODE_CVAR.get()

    message, current = contextvars.copy_context().run(body)
    assert message == f"Invalid operation mode: {mode}. Must be 'parallel' or 'sequential'"
    assert current == "sequential"


async def test_operation_mode_reaches_later_tasks_only():
    agent = make()
    started, changed = asyncio.Event(), asyncio.Event()

    async def already_running():
        started.set()
        await changed.wait()
        return bla._OPERATION_MODE_CVAR.get()

    async def changer():
        agent.set_operation_mode("sequential")
        later = await asyncio.create_task(_read_mode())
        changed.set()
        return bla._OPERATION_MODE_CVAR.get(), later

    running = asyncio.create_task(already_running())
    await started.wait()
    own, later = await asyncio.create_task(changer())
    assert (own, later) == ("sequential", "sequential")
    assert await running == "parallel"
    assert bla._OPERATION_MODE_CVAR.get() == "parallel"


async def _read_mode():
    return bla._OPERATION_MODE_CVAR.get()

