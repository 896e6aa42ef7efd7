from a2a.server.agent_execution.context import RequestContext
from a2a.server.events.event_queue import EventQueue
from abc import ABC
from logging import Logger
from typing import Any
from vesk_agents.a2a.server.base_executor import BaseA2AExecutor

logger: Logger

class LangGraphA2AExecutor(BaseA2AExecutor, ABC):
    """A2A executor that serves one graph agent (a BaseLangGraphAgent).

    Each request runs the agent's arun_a2a_stream with the A2A task id as the graph
    thread id and the request metadata as the run's metadata."""
    def __init__(self, langgraph_agent_instance: Any) -> None:
        """Keep the graph agent to serve; any other object raises TypeError."""

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        """Serve one A2A request: check it, then run the agent's stream as the task's processing."""
