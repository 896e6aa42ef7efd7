"""Base type of event handlers."""

import json
from abc import ABC, abstractmethod

from vesk_core.schema import Event


class BaseEventHandler(ABC):
    """Receives the events of an emitter until it is closed."""

    def __init__(self, name: str) -> None:
        self.name = name

    @abstractmethod
    async def emit(self, event: Event) -> None:
        """Handle one event."""

    async def close(self) -> None:
        """Release what the handler holds; called once by the emitter's close."""

    @staticmethod
    def to_json(event: Event) -> str:
        """The event as one JSON object; values JSON cannot hold are written as their text."""
        return json.dumps(
            {
                "id": event.id,
                "type": event.type.value,
                "level": event.level.value,
                "value": event.value,
                "timestamp": event.timestamp.isoformat(),
            },
            default=str,
            ensure_ascii=False,
        )
