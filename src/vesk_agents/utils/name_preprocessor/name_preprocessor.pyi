from logging import Logger
from typing import Any, ClassVar

logger: Logger

class NamePreprocessor:
    """Makes agent and tool names valid for the model provider of an agent."""
    PROVIDER_TO_NAME_PREPROCESSOR_MAP: ClassVar[dict[str, Any]]

    def __init__(self, provider: str):
        """Choose the rules of the provider; any provider outside the table gets Google's."""

    def sanitize_agent_name(self, name: str) -> str:
        """Make an agent name valid for the provider."""

    def sanitize_tool_name(self, name: str) -> str:
        """Make a tool name valid for the provider."""
