from langchain_core.tools.base import BaseTool
from logging import Logger
from typing import Any

ZUVO_API_BASE_URL: None
ZUVO_API_KEY: None
ZUVO_FETCH_MAX_RETRIES: int
logger: Logger

def get_zuvo_modules_with_retry() -> list[str]:
    """Fetch the platform's app names with a bounded number of attempts; an empty list when that fails."""

def get_zuvo_modules() -> list[str]:
    """Return the platform's app names, fetched once per process."""

class LazyZuvoToolsDict(dict):
    """Mapping from app name to the app's tools, generated on the first lookup of an app."""
    def __missing__(self, app: str) -> list[BaseTool]:
        """Generate and store the tools of an app the platform offers; an empty list otherwise."""

ZUVO_MODULES: list[Any]
ZUVO_AUTOMATED_TOOLS: LazyZuvoToolsDict
