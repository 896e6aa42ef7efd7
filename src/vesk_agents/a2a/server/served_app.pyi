from logging import Logger
from typing import Any

TERMINAL_TASK_STATES: set[Any]
logger: Logger
