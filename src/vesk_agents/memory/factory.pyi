from logging import Logger
from typing import Any
from vesk_agents.memory.base import BaseMemory

logger: Logger
BACKENDS: dict[str, Any]

class MemoryFactory:
    """Builds memory adapters by backend name."""
    @staticmethod
    def create(backend: str, **kwargs) -> BaseMemory:
        """Create the memory adapter of a backend; keyword arguments go to its constructor."""
