"""A small MCP server over stdio for the graph agent's MCP tests.

Run as ``python mcp_weather_server.py``; it offers the tools "get weather" and
"get_forecast".
"""

from mcp.server.fastmcp import FastMCP

server = FastMCP("weather")


@server.tool(name="get weather")
def get_weather(city: str) -> str:
    """Current weather of a city."""
    return f"Sunny in {city}"


@server.tool(name="get_forecast")
def get_forecast(city: str, days: int = 1) -> str:
    """Forecast of a city for some days."""
    return f"{days} sunny days in {city}"


if __name__ == "__main__":
    server.run("stdio")
