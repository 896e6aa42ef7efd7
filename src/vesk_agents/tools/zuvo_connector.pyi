from logging import Logger
from typing import Any
from zuvo_connectors.connector import ZuvoConnector

MAX_ATTEMPTS: int
MAX_PAGES: int
logger: Logger

class ZUVOConnector:
    """Handler for fetching data using the ZUVO Connector."""
    zuvo: ZuvoConnector

    def __init__(self, api_base_url: str, api_key: str) -> None:
        """Build the SDK client of the platform at api_base_url with api_key.

        Raises ValueError when either is missing or empty."""

    def execute_endpoint(
        self,
        action: str,
        endpoint: str,
        input_: dict[str, Any],
        max_attempts: int = 3,
        forwards_cursor: bool = True,
    ) -> dict[str, Any]:
        """Run one endpoint of a connector app through every page and return {"0", "data", "meta"}.

        forwards_cursor chooses cursor pagination (true) or page numbers (false). A failure is logged
        and returned as the same mapping with empty values and the error's text under "error"."""
