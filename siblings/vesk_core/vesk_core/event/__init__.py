"""Event emission: an emitter that fans events out to its handlers."""

from vesk_core.event.event_emitter import EventEmitter

__all__ = ["EventEmitter"]
