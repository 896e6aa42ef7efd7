"""LangchainMCPClient tools inside real graph agent runs (the model is scripted)."""

from scripted_models import ScriptedOpenAIChatModel, final_answer, tool_call_message

from vesk_agents.agent import LangGraphReactAgent


async def test_a_call_that_never_answers_ends_at_its_bound_and_the_next_run_works(http_server):
    model = ScriptedOpenAIChatModel(responses=[
        tool_call_message(("wait_forever", {}, "call_1")), final_answer("gave up"),
        tool_call_message(("echo", {"text": "back"}, "call_2")), final_answer("done"),
    ])
    agent = LangGraphReactAgent(name="mcp", instruction="Use tools.", model=model)
    agent.add_mcp_server({"slow": {**http_server, "timeout": 2}})

    assert (await agent.arun("first"))["output"] == "gave up"
    assert (await agent.arun("second"))["output"] == "done"

    outputs = [m.content for call in model.calls for m in call if getattr(m, "tool_call_id", None)]
    assert outputs[0] == "Timed out after 2 s waiting for MCP server 'slow' to answer the call of tool 'wait_forever'"
    assert outputs[-1] == "back"
