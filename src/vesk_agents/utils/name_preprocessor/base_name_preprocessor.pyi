from abc import ABC, abstractmethod

class BaseNamePreprocessor(ABC):
    """Base of the rules that make agent and tool names valid for a model provider."""
    def regex_substitute(self, name: str, regex: str, replacement: str) -> str:
        """Replace every match of the pattern in the name by the replacement."""

    def clean_up_name(self, name: str) -> str:
        """Merge runs of underscores and remove trailing ones; an empty result becomes "_"."""

    @abstractmethod
    def sanitize_agent_name(self, name: str) -> str:
        """Make an agent name valid for the provider."""

    @abstractmethod
    def sanitize_tool_name(self, name: str) -> str:
        """Make a tool name valid for the provider."""
