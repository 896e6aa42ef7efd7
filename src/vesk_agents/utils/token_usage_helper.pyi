from langchain_core.messages.ai import AIMessage, UsageMetadata
from langgraph.types import Command
from typing import Any

USAGE_METADATA_KEY: str
TOTAL_USAGE_KEY: str
STEP_USAGE_KEY: str

def add_usage_metadata(
    cur_accumulated_token_usage: UsageMetadata | None,
    new_token_usage: UsageMetadata | None,
) -> UsageMetadata | None:
    """Add two token usage maps.

    Used as the reducer of the graph state's total usage: counts are summed, detail maps are merged
    name by name, and a missing side leaves the other one unchanged."""

def extract_and_update_token_usage_from_ai_message(ai_message: AIMessage) -> dict[str, Any]:
    """Build the state update that adds an AI message's token usage to the run's total."""

def extract_token_usage_from_tool_output(tool_output: Any) -> UsageMetadata | None:
    """Extract the token usage from a tool's output, if any."""

def extract_token_usage_from_command(command: Command) -> UsageMetadata | None:
    """Extract the token usage from a Command's update, or from the usage of its messages."""

def extract_token_usage_from_agent_response(agent_response: Any) -> UsageMetadata | None:
    """Extract the total token usage from an agent's run result."""
