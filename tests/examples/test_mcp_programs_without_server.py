"""The MCP example programs when their demo MCP server cannot be reached.

(Apart from the programs with a running server: those hold the fixed port for
their whole module, and this module needs it free.)"""

import pytest

from fixed_ports import fixed_ports

QUERY = "What's the weather forecast for monday?"

# Nothing listens on port 8000: the lines each program prints before the
# failure, and where the failure shows.
DOWN = [
    ("hello_world_google_adk_mcp_sse", "--- Agent: GoogleADKMCPSSE ---", "[arun] Final Response: Error in agent "
     "execution: Failed to load tools from MCP servers: "),
    ("hello_world_google_adk_mcp_http", "", "Response: Error in agent execution: Failed to load tools from MCP servers: "),
    ("hello_world_google_adk_mcp_sse_stream", "--- Agent: GoogleADKMCPSSEStream ---",
     "Error in streaming setup: Failed to load tools from MCP servers: "),
    ("hello_world_google_adk_mcp_http_stream", "", "Error in streaming setup: Failed to load tools from MCP servers: "),
    ("hello_world_langchain_mcp_http", "", None),
    ("hello_world_langchain_mcp_sse_stream", "", None),
    ("hello_world_langgraph_mcp_sse", f"\nQuery: {QUERY}\n", None),
    ("hello_world_langgraph_mcp_sse_stream", f"\nQuery: {QUERY}\nStreaming response:\n", None),
    ("hello_world_langgraph_mcp_http_stream", "", None),
]


@pytest.mark.parametrize(("program", "printed_first", "failure_line"), DOWN, ids=[d[0] for d in DOWN])
def test_program_without_its_server_fails(program, printed_first, failure_line, run_example):
    with fixed_ports(8000):
        run = run_example(program, adk=[])
    assert run.returncode == 1
    assert run.stdout.startswith(printed_first)
    if failure_line is None:
        # Graph agents raise the registration failure before anything more is printed.
        assert run.stdout == printed_first
        assert "Failed to register MCP tools: " in run.stderr
    else:
        # ADK agents report it as their answer, and the program still prints its end line.
        assert failure_line in run.stdout
        assert run.stdout.count("\n") >= printed_first.count("\n")
