"""Delegation tool manager for LangGraph agents.

Turns local sub-agents into delegation tools that run the sub-agent inside the parent's tool call,
forward its tool events to the parent's stream and return its answer with its artifacts,
metadata, token usage and references."""

from langchain_core.tools.base import BaseTool
from logging import Logger
from typing import Any
from vesk_agents.agent.base_agent import BaseAgent
from vesk_agents.utils.langgraph.tool_managers.base_tool_manager import BaseLangGraphToolManager

TOTAL_USAGE_KEY: str
USAGE_METADATA_KEY: str
logger: Logger
OUTPUT_KEY: str
RESULT_KEY: str
ARTIFACTS_KEY: str
METADATA_KEY: str
METADATA_INTERNAL_PREFIXES: list[Any]
METADATA_INTERNAL_KEYS: set[Any]
AGENT_RUN_A2A_STREAMING_METHOD: str

class DelegationToolManager(BaseLangGraphToolManager):
    """Manages delegation tools for LangGraph agents.

    Each registered sub-agent becomes a tool named "delegate_to_" followed by the sub-agent's name.
    Calling the tool runs the sub-agent inside the parent's tool call: its typed event stream when it
    has one, else a single run. The sub-agent's tool events are forwarded to the parent's stream
    writer with delegation step ids linked to the parent's tool call, and its answer comes back with
    its artifacts, metadata, token usage and references."""
    def __init__(self, parent_agent: BaseAgent | None = None) -> None:
        """Initialize the delegation tool manager.

        Args:
            parent_agent: The graph agent that owns the manager and its tools."""

    def register_resources(self, agents: list[BaseAgent]) -> list[BaseTool]:
        """Register agents for delegation and convert them to streaming delegation tools.

        Args:
            agents: The sub-agents to delegate to.

        Returns:
            The created delegation tools, one per agent."""

    def get_resource_names(self) -> list[str]:
        """Get names of all registered delegation agents.

        Returns:
            The names of the registered agents."""
