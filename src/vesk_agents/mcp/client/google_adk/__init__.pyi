from vesk_agents.mcp.client.google_adk.client import GoogleADKMCPClient as GoogleADKMCPClient

__all__ = ['GoogleADKMCPClient']
