"""The event emitter."""

from typing import Any

from vesk_core.constants import EventLevel, EventType
from vesk_core.event.handler.base_event_handler import BaseEventHandler
from vesk_core.schema import Event


class EventEmitter:
    """Hands every emitted event to each of its handlers, in emission order.

    After `close()` the handlers are closed (a stream handler's stream ends after the
    events emitted before the close); closing again does nothing.
    """

    def __init__(self, handlers: list[BaseEventHandler] | None = None) -> None:
        handlers = list(handlers or [])
        for handler in handlers:
            if not (callable(getattr(handler, "emit", None)) and callable(getattr(handler, "close", None))):
                raise TypeError(f"Event handler must have emit() and close(), got {type(handler).__name__}")
        self.handlers = handlers
        self._closed = False

    @property
    def closed(self) -> bool:
        return self._closed

    async def emit(
        self,
        value: Any = None,
        event_type: EventType | str = EventType.DATA,
        event_level: EventLevel | str = EventLevel.INFO,
    ) -> Event:
        """Build an event from the value and hand it to every handler; returns the event."""
        if self._closed:
            # Handlers of a closed emitter have ended their streams: the event would be lost.
            raise RuntimeError("Cannot emit an event: the EventEmitter is closed")
        event = Event(type=EventType(event_type), level=EventLevel(event_level), value=value)
        for handler in self.handlers:
            await handler.emit(event)
        return event

    async def close(self) -> None:
        """Close every handler once; a repeated close is a no-op."""
        if self._closed:
            return
        self._closed = True
        for handler in self.handlers:
            await handler.close()
