"""Tool managers for organizing LangGraph agent capabilities.

The tool managers convert different kinds of capability (A2A communication, agent delegation)
into unified LangChain tools for LangGraph agents."""

from vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager as A2AToolManager
from vesk_agents.utils.langgraph.tool_managers.base_tool_manager import (
    BaseLangGraphToolManager as BaseLangGraphToolManager,
)
from vesk_agents.utils.langgraph.tool_managers.delegation_tool_manager import (
    DelegationToolManager as DelegationToolManager,
)

__all__ = ['BaseLangGraphToolManager', 'A2AToolManager', 'DelegationToolManager']
