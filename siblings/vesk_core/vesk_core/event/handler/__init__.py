"""Event handlers that receive the events of an `EventEmitter`."""

from vesk_core.event.handler.base_event_handler import BaseEventHandler
from vesk_core.event.handler.stream_event_handler import StreamEventHandler

__all__ = ["BaseEventHandler", "StreamEventHandler"]
