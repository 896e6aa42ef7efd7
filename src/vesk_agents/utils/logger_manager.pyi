"""Process-wide logging configuration: the logger manager and its JSON and coloured-text formatters."""

from colorama.ansi import AnsiFore, AnsiStyle
from logging import Formatter, Handler, LogRecord, Logger
from typing import Any

Fore: AnsiFore
Style: AnsiStyle
ZUVO_CORE_AVAILABLE: bool
DEFAULT_LOG_FORMAT: str
DEFAULT_DATE_FORMAT: str
LOG_COLORS: dict[Any, Any]
MAX_LOG_COLORS_LENGTH: int
TRUNCATED_MESSAGE: str
MAX_MESSAGE_LENGTH: int

class StandardizedFormatter(Formatter):
    """Custom formatter that outputs logs in standardized JSON format with colors."""
    def format(self, record: LogRecord) -> str:
        """Format the log record in standardized JSON format with colors."""

class ColoredFormatter(Formatter):
    """Custom formatter to add colors based on log level."""
    def format(self, record: LogRecord) -> str:
        """Format the log record with colors based on log level."""

class LoggerManager:
    """Owns the process's logging configuration: a single instance that takes over the root logger and hands out module loggers."""
    def get_logger(self, name: str | None = None) -> Logger:
        """Return the logger of that name (the root logger for no name), with the PII handler requested for it."""

    def set_level(self, level: int) -> None:
        """Set the root logger's level."""

    def set_output_format(self, output_format: str) -> None:
        """Switch every managed handler to 'standardized' (JSON) or 'traditional' (coloured text) output."""

    def set_log_format(self, log_format: str) -> None:
        """Set the record format of the traditional output."""

    def set_date_format(self, date_format: str) -> None:
        """Set the date format of the traditional output."""

    def add_handler(self, handler: Handler) -> None:
        """Attach a handler to the root logger; it receives the current formatter and every later one."""
