from typing import Any
from vesk_agents.tools.zuvo_tools_interface import ZuvoToolInterface

ZUVO_API_BASE_URL: None
ZUVO_API_KEY: None

class BaseZuvoTool(ZuvoToolInterface):
    """Base of tools that take their data from the ZUVO connector platform.

    Every call probes the platform first and answers from _get_data_zuvo when it
    answers, else from _get_data_fallback; _format_response post-processes either."""
    def __init__(self, **kwargs: Any) -> None:
        """Build the tool's connector from ZUVO_API_BASE_URL and ZUVO_API_KEY.

        Keyword options are the tool framework's fields (LangChain's name=, description=, ...) and
        go to the framework base that follows this class. Raises the connector's ValueError when
        a setting is missing or empty."""

    def _init_zuvo_connector(self) -> None:
        """Build the connector from the platform settings and store it in _zuvo_connector."""

    def _check_zuvo_availability(self) -> bool:
        """Return whether the platform answers the project listing with at least one item."""

    def _get_data_zuvo(self, *args: Any, **kwargs: Any) -> Any:
        """Produce the tool's data from the platform."""

    def _get_data_fallback(self, *args: Any, **kwargs: Any) -> Any:
        """Produce the tool's answer when the platform is unavailable."""

    def _get_data(self, *args: Any, **kwargs: Any) -> Any:
        """Probe the platform, then answer from the connector hook or from the fallback hook."""

    def _format_response(self, data: Any) -> Any:
        """Return the data unchanged."""
