"""Constants of the event system."""

from enum import StrEnum


class EventType(StrEnum):
    """Kind of an emitted event."""

    DATA = "data"
    RESPONSE = "response"


class EventLevel(StrEnum):
    """Severity of an emitted event, in increasing order."""

    DEBUG = "debug"
    INFO = "info"
    WARNING = "warning"
    ERROR = "error"
