"""Records shared across the vesk packages."""

from datetime import datetime, timezone
from typing import Any
from uuid import uuid4

from pydantic import BaseModel, Field, field_validator

from vesk_core.constants import EventLevel, EventType


class Chunk(BaseModel):
    """One piece of source material, e.g. a reference that a tool put forward.

    ``content`` is usually a text or bytes, but any value is kept as given so that
    callers can decide for themselves what counts as usable content.
    """

    content: Any
    metadata: dict[str, Any] = Field(default_factory=dict)

    @field_validator("metadata", mode="before")
    @classmethod
    def _metadata_none_is_empty(cls, value: Any) -> Any:
        # A missing mapping is an empty one; callers pass None when there is nothing to say.
        return {} if value is None else value


class Event(BaseModel):
    """One event that an `EventEmitter` hands to its handlers."""

    id: str = Field(default_factory=lambda: uuid4().hex)
    type: EventType = EventType.DATA
    level: EventLevel = EventLevel.INFO
    value: Any = None
    timestamp: datetime = Field(default_factory=lambda: datetime.now(timezone.utc))
