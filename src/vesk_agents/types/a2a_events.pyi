"""Event types of the A2A stream of an agent."""

from enum import Enum
from typing import Any
from typing_extensions import TypedDict

class A2AStreamEventType(Enum):
    """Kinds of events in an agent's A2A stream."""
    STATUS_UPDATE = 'status_update'
    CONTENT_CHUNK = 'content_chunk'
    FINAL_RESPONSE = 'final_response'
    TOOL_CALL = 'tool_call'
    TOOL_RESULT = 'tool_result'
    ERROR = 'error'

class A2AEvent(TypedDict):
    """One event of an agent's A2A stream."""
    event_type: A2AStreamEventType
    content: str
    metadata: dict[str, Any]
    tool_info: dict[str, Any] | None
    is_final: bool
    artifacts: list[dict[str, Any]] | None
    references: list[Any] | None
    step_usage: dict[str, Any] | None
    total_usage: dict[str, Any] | None
    thinking_and_activity_info: dict[str, Any] | None

class ToolCallInfo(TypedDict):
    """Tool information of a TOOL_CALL event."""
    tool_calls: list[dict[str, Any]]
    status: str

class ToolResultInfo(TypedDict):
    """Tool information of a TOOL_RESULT event."""
    name: str
    args: dict[str, Any]
    output: str
    execution_time: float | None
