"""A2A tool manager for LangGraph agents.

Turns the agent cards of remote agents into LangChain tools that talk to those agents over the A2A protocol."""

from a2a.types import AgentCard
from langchain_core.tools.base import BaseTool
from logging import Logger
from vesk_agents.utils.langgraph.tool_managers.base_tool_manager import BaseLangGraphToolManager

logger: Logger

class A2AToolManager(BaseLangGraphToolManager):
    """Manages A2A communication tools for LangGraph agents.

    Each registered A2A agent becomes a tool that the model can call to communicate with
    that external agent, alongside the agent's other tools in one unified tool node."""
    def __init__(self):
        """Initialize the A2A tool manager."""

    def register_resources(self, agent_cards: list[AgentCard]) -> list[BaseTool]:
        """Register A2A agents and convert them to LangChain tools.

        Args:
            agent_cards: The agent cards of the remote agents.

        Returns:
            The created A2A communication tools, one per card."""

    def get_resource_names(self) -> list[str]:
        """Get names of all registered A2A agents.

        Returns:
            The names of the registered agent cards."""
