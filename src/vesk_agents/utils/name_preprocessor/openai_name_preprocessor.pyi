from logging import Logger
from typing import ClassVar
from vesk_agents.utils.name_preprocessor.base_name_preprocessor import BaseNamePreprocessor

logger: Logger

class OpenAINamePreprocessor(BaseNamePreprocessor):
    """Name rules of OpenAI and OpenAI-compatible models."""
    CUT_OFF_INDEX: ClassVar[int]

    def sanitize_agent_name(self, name: str) -> str:
        """Return the agent name unchanged: OpenAI sets no rule for agent names."""

    def sanitize_tool_name(self, name: str) -> str:
        """Make a tool name valid for OpenAI: at most 64 characters."""
