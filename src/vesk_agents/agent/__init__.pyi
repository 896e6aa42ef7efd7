from vesk_agents.agent.base_agent import BaseAgent as BaseAgent
from vesk_agents.agent.base_langgraph_agent import BaseLangGraphAgent as BaseLangGraphAgent
from vesk_agents.agent.google_adk_agent import GoogleADKAgent as GoogleADKAgent
from vesk_agents.agent.interface import AgentInterface as AgentInterface
from vesk_agents.agent.langgraph_react_agent import (
    LangChainAgent as LangChainAgent,
    LangGraphAgent as LangGraphAgent,
    LangGraphReactAgent as LangGraphReactAgent,
)

__all__ = [
    'AgentInterface',
    'BaseAgent',
    'BaseLangGraphAgent',
    'LangGraphReactAgent',
    'GoogleADKAgent',
    'LangGraphAgent',
    'LangChainAgent',
]

def __dir__(): ...
