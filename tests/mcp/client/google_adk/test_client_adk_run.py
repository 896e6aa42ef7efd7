"""GoogleADKMCPClient tools inside a real ADK agent run (the model is scripted)."""

import pytest
from google.adk.agents import LlmAgent
from google.adk.runners import Runner
from google.adk.sessions import InMemorySessionService
from google.genai.types import Content, Part

import scripted_adk_models as sam
from vesk_agents.mcp.client.google_adk import GoogleADKMCPClient


@pytest.fixture(autouse=True)
def _scripts():
    yield
    sam.clear_scripts()


async def run_agent(tools, query="go"):
    agent = LlmAgent(name="mcp_user", instruction="Use the tools.", model=sam.DEFAULT_MODEL, tools=tools)
    sessions = InMemorySessionService()
    session = sessions.create_session(app_name="tests", user_id="user")
    runner = Runner(agent=agent, app_name="tests", session_service=sessions)
    message = Content(role="user", parts=[Part.from_text(text=query)])
    return [event async for event in runner.run_async(user_id="user", session_id=session.id, new_message=message)]


async def test_model_calls_an_mcp_tool_and_receives_the_tool_result(stdio_server):
    tools = await GoogleADKMCPClient({"test": stdio_server}).get_tools()
    script = sam.use_script([sam.call("echo", {"text": "through the agent"}), "All done."])

    events = await run_agent(tools)

    assert "echo" in script.tool_names(0)
    [response] = script.function_responses()
    assert (response.name, response.response) == ("echo", {"status": "success", "result": "through the agent"})
    assert events[-1].content.parts[0].text == "All done."


async def test_an_error_result_reaches_the_run_as_runtime_error(stdio_server):
    tools = await GoogleADKMCPClient({"test": stdio_server}).get_tools()
    sam.use_script([sam.call("report_failure", {}), "unreached"])

    with pytest.raises(RuntimeError, match="^MCP tool execution failed: first problem second problem$"):
        await run_agent(tools)
