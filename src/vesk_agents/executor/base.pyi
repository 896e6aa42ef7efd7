"""The base contract of agent executors."""

from abc import ABC, abstractmethod
from typing import Any

class BaseExecutor(ABC):
    """Abstract base class for agent executors.

    A concrete executor implements a synchronous and an asynchronous invocation; each takes a
    dictionary of inputs and returns a dictionary holding the result."""
    @abstractmethod
    def invoke(self, inputs: dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        """Run the executor on the inputs and return the result dictionary.

        Args:
            inputs: The inputs of the execution.
            **kwargs: Further arguments that customise the execution.

        Returns:
            The execution result."""

    @abstractmethod
    async def ainvoke(self, inputs: dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        """Run the executor on the inputs asynchronously and return the result dictionary.

        Args:
            inputs: The inputs of the execution.
            **kwargs: Further arguments that customise the execution.

        Returns:
            The execution result."""
