"""Utilities of the core package: logger manager and retry settings."""

from vesk_core.utils.logger_manager import LoggerManager
from vesk_core.utils.retry import RetryConfig

__all__ = ["LoggerManager", "RetryConfig"]
