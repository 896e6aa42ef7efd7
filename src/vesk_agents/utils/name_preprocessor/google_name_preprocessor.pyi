from logging import Logger
from typing import Any, ClassVar
from vesk_agents.utils.name_preprocessor.base_name_preprocessor import BaseNamePreprocessor

logger: Logger

class GoogleNamePreprocessor(BaseNamePreprocessor):
    """Name rules of Google models and Google ADK agents."""
    NAME_SETTINGS: ClassVar[dict[str, Any]]
    CUT_OFF_INDEX: ClassVar[int]

    def sanitize_agent_name(self, name: str) -> str:
        """Make an agent name valid for Google."""

    def sanitize_tool_name(self, name: str) -> str:
        """Make a tool name valid for Google: at most 63 characters, since Google rejects 64."""
