from vesk_agents.tools.zuvo_tools import LazyZuvoToolsDict


__all__ = ['ZUVO_AUTOMATED_TOOLS']
ZUVO_AUTOMATED_TOOLS: LazyZuvoToolsDict
