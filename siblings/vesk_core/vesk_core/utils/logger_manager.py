"""Hands out the standard named loggers of the interpreter's logging facility."""

import logging


class LoggerManager:
    """Gives modules their named loggers.

    It configures nothing: handlers, levels and formats stay with the application
    (the root logger in particular is left alone).
    """

    def get_logger(self, name: str | None = None) -> logging.Logger:
        """The standard logger of that name; the root logger for an empty or missing name."""
        return logging.getLogger(name or None)
