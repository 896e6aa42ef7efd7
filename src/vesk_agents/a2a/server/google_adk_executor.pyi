from a2a.server.agent_execution.context import RequestContext
from a2a.server.events.event_queue import EventQueue
from logging import Logger
from typing import Any
from vesk_agents.a2a.server.base_executor import BaseA2AExecutor

logger: Logger

class GoogleADKExecutor(BaseA2AExecutor):
    """A2A executor that serves one Google ADK agent (a GoogleADKAgent).

    Each request runs the agent's arun_a2a_stream with the A2A task id as the session
    id and turns the agent's status items into task updates."""
    def __init__(self, agent: Any) -> None:
        """Keep the ADK agent to serve; any other object raises TypeError."""

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        """Serve one A2A request: check it, then run the agent's stream as the task's processing."""
