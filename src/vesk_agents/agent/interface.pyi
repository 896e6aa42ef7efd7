from a2a.types import AgentCard
from abc import ABC, abstractmethod
from collections.abc import AsyncGenerator
from typing import Any
from vesk_agents.agent.types import BaseAgentConfig
from vesk_inference.lm_invoker.lm_invoker import BaseLMInvoker

class AgentInterface(ABC):
    """A general and minimal interface for agent implementations.

    Every agent kind offers a synchronous and an asynchronous run, a stream of output chunks,
    MCP server registration and registration of remote A2A agents."""
    name: str
    instruction: str
    description: str | None
    mcp_config: dict[str, Any]
    lm_invoker: BaseLMInvoker | None
    config: BaseAgentConfig | None

    def __init__(
        self,
        name: str,
        instruction: str,
        description: str | None = None,
        lm_invoker: BaseLMInvoker | None = None,
        config: BaseAgentConfig | None = None,
        **kwargs: Any,
    ) -> None:
        """Store the agent's name, instruction, description, language-model invoker and configuration."""

    @abstractmethod
    def run(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Run the agent on one query and return a dictionary holding at least "output"."""

    @abstractmethod
    async def arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Run the agent on one query asynchronously and return a dictionary holding at least "output"."""

    @abstractmethod
    async def arun_stream(self, query: str, **kwargs: Any) -> AsyncGenerator[str | dict[str, Any], None]:
        """Yield the agent's output as chunks, texts or dictionaries, as it arises."""

    @abstractmethod
    def add_mcp_server(self, mcp_config: dict[str, dict[str, Any]]) -> None:
        """Add MCP servers (server name to server configuration) to the agent's mcp_config."""

    @abstractmethod
    def register_a2a_agents(self, agents: list[AgentCard]):
        """Make the remote agents that the cards describe available to the agent."""
