from a2a.types import AgentCard
from abc import abstractmethod
from collections.abc import AsyncGenerator, Sequence
from langchain_core.messages.base import BaseMessage
from langchain_core.tools.base import BaseTool
from langgraph.checkpoint.base import BaseCheckpointSaver
from langgraph.graph.state import CompiledStateGraph, StateGraph
from logging import Logger
from typing import Any
from typing_extensions import TypedDict
from vesk_agents.agent.base_agent import BaseAgent
from vesk_core.event.event_emitter import EventEmitter

TEXT_PREVIEW_LENGTH: int
CONFIG_SCHEMA_ATTR: str
TOOL_CONFIG_SCHEMA_ATTR: str

def __dir__(): ...

logger: Logger

class DefaultAgentState(TypedDict):
    """Graph state used when an agent names no state schema: its messages."""
    messages: list[BaseMessage]

FINAL_AGENT_THINKING_FINISHED_CONTENT: str
STEP_USAGE_KEY: str
TOTAL_USAGE_KEY: str
USAGE_METADATA_KEY: str

class BaseLangGraphAgent(BaseAgent):
    """Base class for agents that run a LangGraph graph.

    A subclass defines the graph (define_graph), the graph input of a query (_prepare_graph_input) and the
    answer of a final state (_format_graph_output). The class keeps the regular, A2A, delegation and MCP
    tools, builds and compiles the graph from them, runs it to one answer or a stream of chunks, and
    recalls and saves conversation memory around a run."""
    def __init__(
        self,
        name: str,
        instruction: str,
        description: str | None = None,
        model: Any | None = None,
        tools: Sequence[BaseTool] | None = None,
        state_schema: type | None = None,
        thread_id_key: str = 'thread_id',
        event_emitter: EventEmitter | None = None,
        checkpointer: None | bool | BaseCheckpointSaver = None,
        **kwargs: Any,
    ) -> None:
        """Initialize the graph agent.

        Sets up memory from the memory keywords, the A2A and delegation tool managers and the regular tools,
        then builds and compiles the graph that the subclass defines. Further keyword arguments go to
        BaseAgent."""

    def set_operation_mode(self, mode: str) -> None:
        """Set how the event stream links steps: 'parallel' or 'sequential'.

        The mode is held in a context variable, so it applies to the current execution context and the
        tasks started from it afterwards, for every graph agent."""

    @abstractmethod
    def define_graph(self, graph_builder: StateGraph) -> CompiledStateGraph:
        """Add the nodes and edges to the builder, compile it with the agent's checkpointer and return it."""

    def register_a2a_agents(self, agent_cards: list[AgentCard]) -> None:
        """Make the remote agents of the cards tools of this agent and rebuild the graph."""

    def register_delegation_agents(self, agents: list[BaseAgent]) -> None:
        """Make the sub-agents delegation tools of this agent and rebuild the graph."""

    def update_regular_tools(self, new_tools: list[BaseTool], rebuild_graph: bool | None = None) -> None:
        """Replace the regular tools and rebuild the resolved tools; recompile unless rebuild_graph is false."""

    def run(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Run the agent on one query synchronously, on a new event loop.

        Cannot be called from inside a running event loop; use arun there."""

    async def arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Run the agent on one query and return {"output": ..., "full_final_state": ...}.

        Loads the tools of configured MCP servers first.

        Keyword arguments read: configurable, the graph configuration (its thread_id_key entry names the
        conversation thread; a new id is written into the dictionary given when it has none); memory_user_id,
        the user whose memories are recalled and saved (else the agent's own memory id); metadata, the
        request metadata (a served agent passes the A2A request's), handed to the tools and the events."""

    def arun_stream(self, query: str, **kwargs: Any) -> AsyncGenerator[str | dict[str, Any], None]:
        """Answer one query as a stream of output chunks: texts and small dictionaries.

        Loads the tools of configured MCP servers first. A failure while reading ends the stream with
        {"error": "Streaming failed: ..."}.

        Keyword arguments read: configurable, the graph configuration (its thread_id_key entry names the
        conversation thread; a new id is written into the dictionary given when it has none); memory_user_id,
        the user whose memories are recalled and saved (else the agent's own memory id); metadata, the
        request metadata (a served agent passes the A2A request's), handed to the tools and the events."""

    def add_mcp_server(self, mcp_config: dict[str, dict[str, Any]]) -> None:
        """Add MCP servers to the agent and rebuild the graph; their tools are loaded before the next run."""

    def arun_a2a_stream(self, query: str, **kwargs: Any) -> AsyncGenerator[dict[str, Any], None]:
        """Answer one query as a stream of typed events (A2AEvent dictionaries) with step metadata.

        Loads the tools of configured MCP servers first. The stream opens with a status event, passes on the
        tool calls, tool results and content of the graph's run, and ends with the final response; after a
        failure it ends with {"status": "failed", "content": "Error: ..."} instead.

        Keyword arguments read: configurable, the graph configuration (its thread_id_key entry names the
        conversation thread; a new id is written into the dictionary given when it has none); memory_user_id,
        the user whose memories are recalled and saved (else the agent's own memory id); metadata, the
        request metadata (a served agent passes the A2A request's), handed to the tools and the events."""
