"""Thread-scoped storage of tool outputs, their summary and the references to them."""

from dataclasses import dataclass
from datetime import datetime, timedelta
from logging import Logger
from typing import Any
from vesk_agents.storage.providers.base import BaseStorageProvider

logger: Logger
STRING_TRUNCATION_LENGTH: int
MAX_TOOL_ARGS_DISPLAY: int
DATA_PREVIEW_TRUNCATION_LENGTH: int
TOOL_OUTPUT_REFERENCE_PREFIX: str

class ToolReferenceError(Exception):
    """A tool output reference that is malformed or names no stored output."""
    def __init__(
        self,
        message: str,
        reference: str | None = None,
        call_id: str | None = None,
        details: dict[str, Any] | None = None,
    ) -> None: ...

    def __str__(self) -> str: ...

@dataclass
class ToolOutputConfig:
    """Limits and storage of a tool output store."""
    max_stored_outputs: int = ...
    max_age_minutes: int = ...
    cleanup_interval: int = ...
    storage_provider: BaseStorageProvider | None = ...

@dataclass
class ToolOutput:
    """One stored tool output; the store keeps it without data, which lives in the storage provider."""
    call_id: str
    tool_name: str
    timestamp: datetime
    size_bytes: int
    tool_args: dict[str, Any]
    data: Any | None = ...
    data_description: str | None = ...
    tags: list[str] | None = ...
    agent_name: str | None = ...

    @property
    def is_metadata_only(self):
        """True when the record holds no data."""

    def is_expired(self, max_age: timedelta) -> bool:
        """True when the output is older than max_age."""

    def get_data_preview(
        self,
        max_length: int = 200,
        storage_provider: BaseStorageProvider | None = None,
        thread_id: str | None = None,
    ) -> str | None:
        """A text preview of the data, at most max_length characters and "..."; a record without data reads it from the storage provider. None when there is nothing to show."""

    def with_data(self, data: Any) -> ToolOutput:
        """A new record with the same metadata and the given data."""

@dataclass
class StoreOutputParams:
    """The arguments of one store request."""
    call_id: str
    tool_name: str
    data: Any
    tool_args: dict[str, Any]
    thread_id: str
    description: str | None = ...
    tags: list[str] | None = ...
    agent_name: str | None = ...

class ToolOutputManager:
    """Thread-scoped store of tool outputs: metadata in memory, values in a storage provider, with a count limit, eviction of the oldest output and expiry by age."""
    def __init__(self, config: ToolOutputConfig) -> None:
        """Create a store with the given limits; without a storage provider it keeps values in memory."""

    def store_output(self, params: StoreOutputParams) -> None:
        """Store a tool output under its call id in its thread, evicting the oldest output when the store is full."""

    def get_output(self, call_id: str, thread_id: str) -> ToolOutput | None:
        """The stored output of a call id in a thread, with its data, or None."""

    def has_outputs(self, thread_id: str | None = None) -> bool:
        """True when the thread (or, without a thread id, any thread) has stored outputs."""

    def generate_summary(self, thread_id: str, max_entries: int = 10) -> str:
        """Generate an LLM-friendly structured summary as JSON."""

    def clear_all(self) -> None:
        """Remove every stored output."""

    def get_storage_stats(self) -> dict[str, Any]:
        """Counts of the stored outputs and their storage."""

class ToolReferenceResolver:
    """Replaces $tool_output.<call_id> references in tool arguments by the stored outputs."""
    def __init__(self, config: ToolOutputConfig) -> None: ...

    def resolve_references(
        self,
        args: dict[str, Any],
        manager: ToolOutputManager,
        thread_id: str | None = None,
    ) -> dict[str, Any]:
        """A new argument dictionary in which every reference is replaced by the stored output it names."""
