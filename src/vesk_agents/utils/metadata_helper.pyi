from enum import StrEnum
from logging import Logger
from typing import Any, ClassVar

STEP_USAGE_KEY: str
TOTAL_USAGE_KEY: str
logger: Logger
THINKING_DATA_TYPE: str
FINAL_AGENT_THINKING_FINISHED_CONTENT: str
FINAL_THINKING_AND_ACTIVITY_INFO: dict[str, Any]
DEFAULT_THINKING_AND_ACTIVITY_INFO: dict[str, Any]
TOOL_EXECUTION_RUNNING_TEMPLATE: str
TOOL_EXECUTION_COMPLETE_TEMPLATE: str
SUBAGENT_DELEGATION_TEMPLATE: str
SUBAGENT_COMPLETE_TEMPLATE: str
MIXED_EXECUTION_TEMPLATE: str
DELEGATE_PREFIX: str

class DefaultStepMessages(StrEnum):
    """Constants for default step indicator messages."""
    EN = 'Performing agent tasks'
    ID = 'Melakukan tugas agen'

class Kind(StrEnum):
    """Constants for metadata kind values."""
    AGENT_STEP = 'agent_step'
    AGENT_THINKING_STEP = 'agent_thinking_step'
    FINAL_RESPONSE = 'final_response'
    FINAL_THINKING_STEP = 'final_agent_thinking_step'
    AGENT_DEFAULT = 'agent_default'

class Status(StrEnum):
    """Constants for metadata status values."""
    RUNNING = 'running'
    FINISHED = 'finished'
    STOPPED = 'stopped'

class MetadataFieldKeys(StrEnum):
    """Enumeration of standard metadata field keys used in A2A events."""
    KIND = 'kind'
    STATUS = 'status'
    TIME = 'time'
    MESSAGE = 'message'
    TOOL_INFO = 'tool_info'
    REFERENCES = 'references'
    THINKING_AND_ACTIVITY_INFO = 'thinking_and_activity_info'
    STEP_USAGE = 'step_usage'
    TOTAL_USAGE = 'total_usage'

class MetadataTimeTracker:
    """Tracks cumulative execution time across agent steps for final response metadata."""
    FLOAT_EPSILON: ClassVar[float]

    def __init__(self):
        """Start with no time seen and no agent-step time."""

    def update_response_metadata(self, response: dict[str, Any] | None) -> dict[str, Any] | None:
        """Track the times of a streamed response and give a final answer without a time its duration.

        The response is returned as it was passed in; its metadata's time is written only for a final
        answer whose time is missing, not a number or zero."""

def create_metadata(
    content: str = '',
    status: Status = Status.RUNNING,
    is_final: bool = False,
    existing_metadata: dict[str, Any] | None = None,
) -> dict[str, Any]:
    """Create metadata for a message, a task result or a final answer.

    Existing metadata, when given as a non-empty dictionary, is laid over the generated entries and
    wins on every key."""

def create_status_update_metadata(content: str, custom_metadata: dict[str, Any] | None = None) -> dict[str, Any]:
    """Create metadata for a status update, chosen by the update's text.

    The end of the agent's thinking and the default step are recognised by their exact text; any
    other text becomes default metadata. Custom metadata wins over the generated entries, except
    for the end of the agent's thinking, which ignores it."""

def create_tool_processing_metadata(original_metadata: dict[str, Any] | None = None) -> dict[str, Any]:
    """Create thinking-step metadata for a tool call or tool result.

    The step's metadata is kept, its kind becomes the agent thinking step, and a thinking-and-activity
    record naming the tools and sub-agents is added unless the metadata already has one."""
