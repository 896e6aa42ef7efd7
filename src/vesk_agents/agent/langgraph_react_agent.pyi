from collections.abc import Sequence
from dataclasses import dataclass
from langchain_core.language_models.chat_models import BaseChatModel
from langchain_core.messages.ai import UsageMetadata
from langchain_core.messages.base import BaseMessage
from langchain_core.messages.tool import ToolMessage
from langchain_core.tools.base import BaseTool
from langgraph.graph.state import CompiledStateGraph, StateGraph
from logging import Logger
from typing import Any
from typing_extensions import TypedDict
from vesk_agents.agent.base_langgraph_agent import BaseLangGraphAgent
from vesk_agents.utils.langgraph.tool_output_management import ToolOutputManager
from vesk_core.event.event_emitter import EventEmitter
from vesk_core.schema import Chunk

END: str
TOOL_CONFIGS_KEY: str
TOTAL_USAGE_KEY: str
USAGE_METADATA_KEY: str
logger: Logger
DEFAULT_INSTRUCTION: str
TOOL_RUN_STREAMING_METHOD: str
SAVE_OUTPUT_HISTORY: str
FORMAT_AGENT_REFERENCE: str
TOOL_OUTPUT_MANAGER_KEY: str
CALL_ID_KEY: str

@dataclass
class ToolCallResult:
    """Everything one tool call produced, folded into the tools node's update."""
    messages: list[ToolMessage]
    artifacts: list[dict[str, Any]]
    metadata_delta: dict[str, Any]
    references: list[Chunk]
    step_usage: UsageMetadata | None

@dataclass
class ToolStorageParams:
    """The inputs of the automatic storage of one tool output."""
    tool: BaseTool
    tool_output: Any
    tool_call: dict[str, Any]
    tool_call_id: str
    resolved_args: dict[str, Any]
    state: dict[str, Any]

class ReactAgentState(TypedDict):
    """State of the ReAct graph: the conversation, the step values of the runtime, the
    run's event emitter, artifacts, references, metadata, tool output manager and token
    usage."""
    messages: Sequence[BaseMessage]
    is_last_step: bool
    remaining_steps: int
    event_emitter: EventEmitter | None
    artifacts: list[dict[str, Any]] | None
    references: list[Chunk]
    metadata: dict[str, Any] | None
    tool_output_manager: ToolOutputManager | None
    total_usage: UsageMetadata | None

class LangGraphReactAgent(BaseLangGraphAgent):
    """A ReAct agent on a LangGraph graph.

    The agent node calls the language model (an LM invoker of vesk_inference or a LangChain chat model);
    while the model asks for tools, the tools node runs every tool call of its reply concurrently and
    folds the results, artifacts, references, metadata and token usage into the graph state. With a
    ToolOutputManager, tool outputs can be stored and referenced as $tool_output.<call_id>."""
    def __init__(
        self,
        name: str,
        instruction: str = 'You are a helpful assistant. Use the available tools to help answer questions.',
        model: BaseChatModel | str | Any | None = None,
        tools: Sequence[BaseTool] | None = None,
        agents: Sequence[Any] | None = None,
        description: str | None = None,
        thread_id_key: str = 'thread_id',
        event_emitter: EventEmitter | None = None,
        tool_output_manager: ToolOutputManager | None = None,
        **kwargs: Any,
    ):
        """Initialize the ReAct agent.

        The graph agent base is built with the state schema (keyword state_schema, default
        ReactAgentState); the agent keeps the tool output manager (None disables the storage of tool
        outputs and the references to them), and the given agents become delegation tools."""

    def define_graph(self, graph_builder: StateGraph) -> CompiledStateGraph:
        """Define the ReAct graph on the builder and compile it with the agent's checkpointer.

        Node "agent" calls the model; with tools, node "tools" runs the tool calls and leads back to
        "agent", and the continuation rule decides after each model call."""

    def _prepare_graph_input(self, input_data: str | dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        """Convert the user input into the initial graph state."""

    def _format_graph_output(self, final_state_result: dict[str, Any]) -> Any:
        """Convert the final graph state into the user's output."""

class LangGraphAgent(LangGraphReactAgent):
    """Alias for LangGraphReactAgent."""

class LangChainAgent(LangGraphReactAgent):
    """Alias for LangGraphReactAgent."""
