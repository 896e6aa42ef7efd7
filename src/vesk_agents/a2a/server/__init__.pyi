"""A2A server executors that serve agents to A2A clients."""

from vesk_agents.a2a.server.google_adk_executor import GoogleADKExecutor as GoogleADKExecutor
from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor as LangGraphA2AExecutor

__all__ = ['LangGraphA2AExecutor', 'GoogleADKExecutor']
