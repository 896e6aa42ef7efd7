from a2a.types import AgentCard
from google.adk.agents.llm_agent import LlmAgent
from google.adk.tools.langchain_tool import LangchainTool
from langchain_core.tools.base import BaseTool
from logging import Logger
from pydantic.main import BaseModel
from typing import Any
from vesk_agents.agent.base_agent import BaseAgent

logger: Logger
MODEL_TEMPERATURE: float
DEFAULT_AUTH_URL: str

class A2AToolInput(BaseModel):
    """Input for the A2ATool."""
    query: str

class A2ATool(BaseTool):
    """A tool that communicates with an A2A agent."""
    name: str = ...
    description: str = ...
    args_schema: type[BaseModel] = ...
    agent_card: AgentCard

    def _run(self, query: str) -> dict[str, Any]:
        """Send the query to the agent and return the connector's result dictionary."""

def create_a2a_tool(agent_card: AgentCard) -> LangchainTool:
    """Create an ADK tool that talks to the remote agent of an agent card.

    The A2ATool inside is named after the card and described by its formatted description; it is
    wrapped in ADK's LangchainTool."""

class GoogleADKAgent(BaseAgent):
    """An agent that runs on Google's Agent Development Kit (ADK).

    Its tools, sub-agents, remote A2A agents and MCP servers become a tree of ADK LlmAgents, the
    native agent, and every query runs as one ADK turn through a Runner over an in-memory session.
    The model is an ADK model name; ADK's model client reads its key from GOOGLE_API_KEY."""
    adk_native_agent: LlmAgent

    def __init__(
        self,
        name: str,
        instruction: str,
        model: str,
        tools: list[Any] | None = None,
        description: str | None = None,
        max_iterations: int = 3,
        agents: list[Any] | None = None,
        **kwargs: Any,
    ) -> None:
        """Initialize the agent and build its native ADK agent.

        Args:
            name: The agent's name; stored once the agent-name rules have made it valid.
            instruction: The instruction of the native agent.
            model: An ADK model name, handed to ADK unchanged.
            tools: ADK tools and callables; callables become FunctionTools.
            description: A description; the instruction stands in when it is absent or empty.
            max_iterations: Stored clamped into 1 to 10.
            agents: Sub-agents to which the native agent can hand the conversation.
            **kwargs: Passed to BaseAgent (for example config, tool_configs)."""

    def run(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Run the agent on one query synchronously, on a new event loop.

        Cannot be called from inside a running event loop; use arun there."""

    async def arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Run the agent on one query and return its result dictionary.

        Keyword arguments read: session_id, the ADK session the turn runs in; user_id and app_name,
        which override the agent's user id and application name."""

    def arun_stream(self, query: str, **kwargs: Any):
        """Run one ADK turn and yield its text chunks as they come.

        A failure ends the stream with one error text instead of raising.

        Keyword arguments read: session_id, the ADK session the turn runs in; user_id and app_name,
        which override the agent's user id and application name."""

    def register_a2a_agents(self, agent_cards: list[AgentCard]) -> None:
        """Turn each A2A agent card into a tool of the agent and rebuild the native agent."""

    def add_mcp_server(self, mcp_config: dict[str, dict[str, Any]]) -> None:
        """Record MCP servers in the agent's MCP configuration; their tools are loaded at the next run.

        Raises ValueError for an empty configuration or settings that are not a dictionary, KeyError
        for a server name already configured."""

    def arun_a2a_stream(self, query, configurable=None, **kwargs):
        """Run one query as an ADK turn and stream status items for the A2A executor.

        Items are dictionaries with 'status' ('working', 'completed', 'auth_required' or 'failed')
        and 'content'; a cancellation passes on at once. configurable['thread_id'] is the session id;
        the keyword arguments user_id and app_name override the user id and the application name."""
