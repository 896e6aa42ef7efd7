import langchain_core.tools.base
from typing import Any

class BaseTool(langchain_core.tools.base.BaseTool):
    """Base class for tools that run only asynchronously.

    Implement the asynchronous _arun; run the tool with arun or by awaiting a call of the
    tool itself. A dictionary input reaches _arun as keyword arguments."""
    name: str = ...
    description: str = ...
    args_schema: Any | None = ...
    return_direct: bool = ...

    def _run(self, *_args: Any, **_kwargs: Any) -> Any:
        """Refuse synchronous execution."""

    def run(self, tool_input: Any, **_kwargs: Any) -> Any:
        """Refuse synchronous execution: use arun."""

    async def arun(self, tool_input: Any, **_kwargs: Any) -> Any:
        """Run the tool with the input: a dictionary as keyword arguments, else as one argument."""

    async def __call__(self, tool_input: Any) -> Any:
        """Run the tool with the input (see arun)."""
