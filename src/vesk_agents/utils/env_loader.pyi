"""Utility to load local .env for examples and apps."""

from logging import Logger

logger: Logger

def load_local_env(override: bool = True) -> None:
    """Load .env from the current working directory or its parents.

    Args:
        override: Whether to override existing environment variables."""
