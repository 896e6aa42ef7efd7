from vesk_agents.mcp.client.google_adk.client import GoogleADKMCPClient as GoogleADKMCPClient
from vesk_tools.mcp.client.langchain.client import LangchainMCPClient as LangchainMCPClient

__all__ = ['GoogleADKMCPClient', 'LangchainMCPClient']

def __dir__(): ...
