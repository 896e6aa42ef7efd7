from a2a.types import AgentCard
from abc import ABCMeta
from collections.abc import AsyncGenerator
from logging import Logger
from starlette.applications import Starlette
from typing import Any
from vesk_agents.agent.interface import AgentInterface
from vesk_agents.agent.types import A2AClientConfig, BaseAgentConfig
from vesk_agents.utils.name_preprocessor.name_preprocessor import NamePreprocessor
from vesk_core.utils.retry import RetryConfig

logger: Logger
AGENT_EXECUTOR_MAPPING: dict[str, Any]
DEFAULT_RETRY_CONFIG: RetryConfig
LM_EXCLUDE_FIELDS: set[Any]
CUSTOM_PROVIDERS: dict[str, Any]
OUTPUT_ANALYTICS_KEY: str

class BaseAgent(AgentInterface, metaclass=ABCMeta):
    """Base class for agents.

    Turns the constructor's configuration, model and tools into a uniform agent state, chooses the name
    rules of the model's provider, and offers what all agent kinds share: the LM invoker set-up, the A2A
    application, agent-card descriptions, MCP server records and messages to remote agents."""
    def __init__(
        self,
        name: str,
        instruction: str,
        description: str | None = None,
        model: Any | None = None,
        tools: list[Any] | None = None,
        config: BaseAgentConfig | dict[str, Any] | None = None,
        tool_configs: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> None:
        """Initialize the agent.

        The configuration may be a BaseAgentConfig, a dictionary of AgentConfig fields or None; the model may be
        an LM invoker, a model id, a LangChain chat model or None. Extra keyword arguments go to subclasses."""

    def get_name_preprocessor(self) -> NamePreprocessor:
        """Return the name preprocessor for the agent's model provider."""

    @property
    def model_provider(self):
        """The provider of the agent's model; "unknown" when neither an invoker nor a model tells."""

    def to_a2a(self, agent_card: AgentCard, **kwargs: Any) -> Starlette:
        """Build an A2A server application (a Starlette app) that serves this agent.

        Keyword arguments read: task_store, request_handler and routes (appended after the A2A routes)."""

    @classmethod
    def discover_agents(cls, a2a_config: A2AClientConfig, **kwargs: Any) -> list[AgentCard]:
        """Fetch the agent cards published at "/.well-known/agent.json" under each discovery URL."""

    def send_to_agent(self, agent_card: AgentCard, message: str | dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        """Send a message to a remote agent and return its result dictionary (blocking)."""

    async def asend_to_agent(
        self,
        agent_card: AgentCard,
        message: str | dict[str, Any],
        **kwargs: Any,
    ) -> dict[str, Any]:
        """Send a message to a remote agent and return its result dictionary."""

    def astream_to_agent(
        self,
        agent_card: AgentCard,
        message: str | dict[str, Any],
        **kwargs: Any,
    ) -> AsyncGenerator[dict[str, Any], None]:
        """Send a message to a remote agent and yield its result dictionaries as they arrive."""

    @staticmethod
    def format_agent_description(agent_card: AgentCard) -> str:
        """Render an agent card's description and skills as one text."""

    def add_mcp_server(self, mcp_config: dict[str, dict[str, Any]]) -> None:
        """Add MCP servers to the agent's mcp_config after validating every entry.

        Raises ValueError for an empty configuration or an invalid server configuration, KeyError for a
        server name already present."""
