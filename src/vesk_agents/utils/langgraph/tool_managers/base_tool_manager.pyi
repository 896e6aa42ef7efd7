"""Base class for LangGraph tool managers.

Tool managers convert different capabilities (A2A, delegation) into unified LangChain tools."""

from abc import ABC, abstractmethod
from langchain_core.tools.base import BaseTool
from logging import Logger
from typing import Any

logger: Logger

class BaseLangGraphToolManager(ABC):
    """Base class for managing specialized tools in LangGraph agents.

    Every tool manager follows one pattern:
    1. Register resources (agents, agent cards and the like).
    2. Convert the resources to LangChain tools.
    3. Give access to the created tools."""
    def __init__(self):
        """Initialize the tool manager."""

    @abstractmethod
    def register_resources(self, resources: list[Any]) -> list[BaseTool]:
        """Register resources and convert them to LangChain tools.

        Args:
            resources: The resources to register.

        Returns:
            The tools created from the resources."""

    def get_tools(self) -> list[BaseTool]:
        """Get all created tools.

        Returns:
            A new list holding the created tools."""

    def clear_tools(self) -> None:
        """Clear all created tools."""

    @abstractmethod
    def get_resource_names(self) -> list[str]:
        """Get names of all registered resources.

        Returns:
            The names of the registered resources."""
