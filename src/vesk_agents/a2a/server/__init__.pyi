"""A2A server executors that serve agents to A2A clients."""

from . import base_executor as base_executor, google_adk_executor as google_adk_executor, langgraph_executor as langgraph_executor
from vesk_agents.a2a.server.google_adk_executor import GoogleADKExecutor as GoogleADKExecutor
from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor as LangGraphA2AExecutor

__all__ = ['LangGraphA2AExecutor', 'GoogleADKExecutor']
