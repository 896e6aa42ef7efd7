from a2a.server.agent_execution.agent_executor import AgentExecutor
from a2a.server.agent_execution.context import RequestContext
from a2a.server.events.event_queue import EventQueue
from abc import ABC, abstractmethod
from dataclasses import dataclass
from logging import Logger
from typing import Any

logger: Logger

@dataclass
class StatusUpdateParams:
    """Parameters for status updates."""
    metadata: dict[str, Any] | None = ...
    final: bool = ...
    task_id: str | None = ...
    context_id: str | None = ...

class BaseA2AExecutor(AgentExecutor, ABC):
    """Base class of the A2A server executors.

    Holds what concrete executors share: the request checks, the agent processing run as
    a task kept per A2A task id, timed status updates, the translation of the agent's
    event stream into task status and artifact updates, and cancellation. One executor
    serves every task of an application, so its state is keyed by task id."""
    def __init__(self) -> None:
        """Create the per-task dictionaries, keyed by A2A task id: running tasks, artifact hashes, streaming
        flags, streaming artifact ids and start times."""

    @abstractmethod
    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        """Serve one A2A request against the agent, sending every status, artifact and completion
        update through the event queue."""

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        """Cancel the task's running agent processing on a client's request and report it canceled.

        Waits at most 5.0 seconds for the processing to end."""
