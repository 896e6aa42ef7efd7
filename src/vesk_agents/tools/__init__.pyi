from typing import Any
from . import constants as constants, tool_config_injector as tool_config_injector, zuvo_tools as zuvo_tools


__all__ = ['ZUVO_AUTOMATED_TOOLS']
ZUVO_AUTOMATED_TOOLS: dict[str, Any]
