"""LangGraphReactAgent: a tool call that failed leaves a tool message with status "error" in the final state;
its content is the error text the model reads, and every call that worked keeps status "success"."""

import base64
import contextlib
import pathlib
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE), str(_HERE.parent / "mcp")):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import mcp_servers  # noqa: E402
import mcp_test_server  # noqa: E402
from langchain_core.messages import ToolMessage  # noqa: E402
from langchain_core.tools import tool  # noqa: E402
from mcp.types import ImageContent  # noqa: E402
from react_agent_tools import Countdown, Summarize, add, echo, explode  # noqa: E402
from scripted_models import ScriptedChatModel, ScriptedOpenAIChatModel, tool_call_message  # noqa: E402

from vesk_agents.agent import langgraph_react_agent as lra  # noqa: E402
from vesk_agents.utils.langgraph.tool_output_management import ToolOutputConfig, ToolOutputManager  # noqa: E402

THREAD = "t-1"


def make(tools=(), responses=(), model_cls=ScriptedChatModel, **kwargs):
    kwargs.setdefault("name", "worker")
    return lra.LangGraphReactAgent(tools=list(tools), model=model_cls(responses=list(responses)), **kwargs)


async def final_tool_messages(agent):
    result = await agent.arun("go", configurable={"thread_id": THREAD})
    return {m.tool_call_id: m for m in result["full_final_state"]["messages"] if isinstance(m, ToolMessage)}


@pytest.mark.parametrize(
    ("tool", "call", "content"),
    [
        pytest.param(explode, ("explode", {"text": "x"}), "Error executing tool 'explode': boom", id="the tool raises"),
        pytest.param(add, ("add", {"a": "many", "b": 1}), "Error executing tool 'add': 1 validation error for add\na\n",
                     id="its arguments fail validation"),
        pytest.param(Summarize(), ("summarize", {"data": "$tool_output.none"}),
                     f"Reference error in tool 'summarize': Tool output not found for call ID: none in thread {THREAD}",
                     id="a reference names nothing"),
        pytest.param(echo, ("nope", {}), "Error: Tool 'nope' not found.", id="no such tool"),
        pytest.param(Countdown(fail_after=1), ("countdown", {"n": 3}),
                     "Error during streaming execution of tool 'countdown': countdown broke", id="a streaming tool raises"),
    ],
)
async def test_a_failed_call_is_marked_as_an_error(tool, call, content):
    agent = make([tool], [tool_call_message((*call, "c1")), "done"],
                 tool_output_manager=ToolOutputManager(ToolOutputConfig()))
    message = (await final_tool_messages(agent))["c1"]
    assert message.content.startswith(content)
    assert message.status == "error"
    assert message.tool_calls["output"] == message.content


async def test_calls_of_one_step_and_of_a_sub_agent_keep_their_own_status():
    # The helper's own call fails; its answer, and the other call of the step, are results.
    helper = make([explode], [tool_call_message(("explode", {"text": "x"}, "h1")), "helped"], name="Helper",
                  description="Helps.")
    agent = make([echo, explode],
                 [tool_call_message(("echo", {"text": "a"}, "e1"), ("explode", {"text": "b"}, "x1"),
                                    ("delegate_to_Helper", {"query": "help"}, "d1")), "done"],
                 agents=[helper])
    messages = await final_tool_messages(agent)
    assert {call_id: m.status for call_id, m in messages.items()} == {"e1": "success", "x1": "error", "d1": "success"}
    assert messages["e1"].content == "a" and "helped" in messages["d1"].content


async def test_an_mcp_call_whose_server_went_away_mid_run_is_marked_as_an_error():
    with contextlib.ExitStack() as serving:
        settings = serving.enter_context(mcp_servers.serve_http("streamable-http"))

        @tool
        def stop_server() -> str:
            """Stop the MCP server."""
            serving.close()
            return "stopped"

        agent = make([stop_server], [tool_call_message(("echo", {"text": "up"}, "m1")),
                                     tool_call_message(("stop_server", {}, "s1")),
                                     tool_call_message(("echo", {"text": "down"}, "m2")), "done"],
                     model_cls=ScriptedOpenAIChatModel)
        agent.add_mcp_server({"test": settings})
        messages = await final_tool_messages(agent)
    assert {call_id: m.status for call_id, m in messages.items()} == {"m1": "success", "s1": "success", "m2": "error"}
    assert messages["m2"].content.startswith("Error executing tool 'echo': ")


async def test_mcp_results_keep_their_error_status_and_their_images():
    # The image's bytes, the error result and the time-out reach the final state as LangChain's
    # own tool node gives them: artifact and status of the tool message.
    with mcp_servers.serve_http("streamable-http") as settings:
        agent = make([], [tool_call_message(("captioned_image", {}, "i1"), ("report_failure", {}, "f1"),
                                            ("wait_forever", {}, "w1"), ("echo", {"text": "ok"}, "e1")), "done"],
                     model_cls=ScriptedOpenAIChatModel)
        agent.add_mcp_server({"test": {**settings, "timeout": 3}})
        messages = await final_tool_messages(agent)

    image = messages["i1"]
    assert (image.content, image.status) == ("a pixel", "success")
    (content,) = image.artifact
    assert isinstance(content, ImageContent) and base64.b64decode(content.data) == mcp_test_server.PNG
    assert (messages["f1"].content, messages["f1"].status, messages["f1"].artifact) == (
        "first problem\nsecond problem", "error", None)
    assert (messages["w1"].content, messages["w1"].status) == (
        "Timed out after 3 s waiting for MCP server 'test' to answer the call of tool 'wait_forever'", "error")
    assert (messages["e1"].content, messages["e1"].status, messages["e1"].artifact) == ("ok", "success", None)
    assert messages["i1"].tool_calls["output"] == "a pixel"
