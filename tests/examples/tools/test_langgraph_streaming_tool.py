"""Time-and-weather streaming tool: its records against Python source, the inner agent it
builds, its single runs, and its stream (prompt, items passed on unchanged, the error item,
cancellation), on its own and inside an outer ReAct agent's event stream."""

import asyncio
import importlib

import pytest
from langchain_core.tools import BaseTool
from pydantic import BaseModel, Field
from scripted_models import ScriptedChatModel, tool_call_message

from vesk_agents.types.a2a_events import A2AStreamEventType

# The package's alias `langgraph_streaming_tool` names the class, so the module comes from the import system.
lst = importlib.import_module("vesk_agents.examples.tools.langgraph_streaming_tool")
time_tool = importlib.import_module("vesk_agents.examples.tools.time_tool")
weather = importlib.import_module("vesk_agents.examples.tools.langchain_weather_tool")

DEFAULT_FORMAT = "%m/%d/%y %H:%M:%S"


class StreamingToolConfig(BaseModel):
    """Tool configuration schema for the LangGraph streaming tool."""

    time_format: str = Field(
        default=DEFAULT_FORMAT,
        description="DateTime format for time-related queries (e.g., '%Y-%m-%d %H:%M:%S', '%A, %B %d, %Y')",
    )


class LangGraphStreamingToolInput(BaseModel):
    """Input schema for the LangGraphStreamingTool."""

    query: str = Field(..., description="Query prompt for the LangGraph agent to execute")


def make_tool(*responses, **kwargs):
    return lst.LangGraphStreamingTool(model=ScriptedChatModel(responses=list(responses)), **kwargs)


def equip(tool, config=None):
    """What a graph agent attaches to the tool at registration: a get_tool_config answering `config`."""
    seen = []

    def get_tool_config(run_config=None):
        seen.append(run_config)
        return config

    object.__setattr__(tool, "get_tool_config", get_tool_config)
    return seen


def replace_inner_stream(tool, items, error=None, prompts=None, hold=None):
    async def arun_a2a_stream(query, **kwargs):
        if prompts is not None:
            prompts.append((query, kwargs))
        for item in items:
            yield item
        if hold is not None:
            await hold.wait()
        if error is not None:
            raise error

    tool.agent.arun_a2a_stream = arun_a2a_stream


async def collect(stream):
    return [item async for item in stream]


def test_records_and_fields_match_python_source():
    tool = make_tool()
    assert isinstance(tool, BaseTool)
    assert lst.StreamingToolConfig.model_json_schema() == StreamingToolConfig.model_json_schema()
    assert lst.LangGraphStreamingToolInput.model_json_schema() == LangGraphStreamingToolInput.model_json_schema()
    assert tool.tool_call_schema.model_json_schema()["properties"] == {
        "query": {"description": "Query prompt for the LangGraph agent to execute", "title": "Query",
                  "type": "string"}}
    assert (tool.name, tool.args_schema, tool.tool_config_schema) == (
        "langgraph_streaming_tool", lst.LangGraphStreamingToolInput, lst.StreamingToolConfig)
    assert tool.description.startswith("Execute tasks using a LangGraph agent with time and weather capabilities.")
    assert lst.LangGraphStreamingTool.__doc__ == (
        "Tool that wraps a LangGraph agent with time and weather forecast capabilities.")
    assert make_tool(name="other", description="d").name == "other"


def test_the_inner_agent():
    model = ScriptedChatModel(responses=[])
    tool = lst.LangGraphStreamingTool(model=model)
    agent = tool.agent
    assert agent is tool._agent
    assert (agent.name, agent.description, agent.model) == (
        "internal_time_weather_agent", "Internal agent for time and weather tasks", model)
    assert agent.instruction.startswith("You are a helpful assistant with access to time and weather tools. ")
    assert "  " not in agent.instruction and "\n" not in agent.instruction
    assert [type(t) for t in agent.tools] == [time_tool.TimeTool, type(weather.weather_tool)]
    assert agent.tools[1] is weather.weather_tool
    with pytest.raises(AttributeError):
        tool.agent = None


def test_default_model_is_read_for_every_tool(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.delenv("DEFAULT_MODEL", raising=False)
    assert str(lst.LangGraphStreamingTool().agent.lm_invoker.model_id) == "openai/gpt-4o"
    monkeypatch.setenv("DEFAULT_MODEL", "openai/gpt-4.1")
    assert str(lst.LangGraphStreamingTool().agent.lm_invoker.model_id) == "openai/gpt-4.1"
    assert make_tool().agent.lm_invoker is None


async def test_single_runs_answer_without_the_prefix():
    tool = make_tool("Sunny.", "Rainy.")
    assert await tool.ainvoke({"query": "Weather?"}) == "Sunny."
    assert await asyncio.to_thread(tool.invoke, {"query": "Again?"}) == "Rainy."
    asked = [call[-1].content for call in tool.agent.model.calls]
    assert asked == ["Weather?", "Again?"]


@pytest.mark.parametrize(
    "config, expected", [(None, DEFAULT_FORMAT), (lst.StreamingToolConfig(time_format="%d-%m-%Y %H:%M:%S"),
                                                  "%d-%m-%Y %H:%M:%S")])
async def test_the_prompt_carries_the_effective_time_format(config, expected):
    tool = make_tool()
    seen = equip(tool, config)
    prompts = []
    replace_inner_stream(tool, [], prompts=prompts)
    run_config = {"metadata": {"x": 1}}
    assert await collect(tool.arun_streaming(query="What time is it?", config=run_config)) == []
    assert seen == [run_config]
    assert prompts == [(f"[Time format: {expected}] What time is it?", {})]


@pytest.mark.parametrize(
    "kwargs, prompt, passed",
    [({"task": "T"}, "T", {"task": "T"}), ({"query": "Q", "task": "T"}, "Q", {"task": "T"}),
     ({"query": "", "task": "T"}, "", {"task": "T"}), ({"query": "Q", "extra": 1}, "Q", {"extra": 1})],
)
async def test_query_and_task(kwargs, prompt, passed):
    tool = make_tool()
    equip(tool)
    prompts = []
    replace_inner_stream(tool, [], prompts=prompts)
    await collect(tool.arun_streaming(**kwargs))
    assert prompts == [(f"[Time format: {DEFAULT_FORMAT}] {prompt}", passed)]


async def test_without_query_or_task_the_stream_reports_an_error_item():
    tool = make_tool()
    equip(tool)
    prompts = []
    replace_inner_stream(tool, [], prompts=prompts)
    items = await collect(tool.arun_streaming())
    assert items == [{"event_type": "error", "content": "Error in agent wrapper streaming: a query or a task is required",
                      "is_final": True}]
    assert prompts == []


async def test_items_pass_unchanged_and_an_escaping_error_ends_the_stream():
    tool = make_tool()
    equip(tool)
    inner = [{"event_type": "status_update", "content": "a"}, "not a dict", {"status": "failed", "content": "Error: x"},
             {"event_type": "tool_call", "content": "c"}]
    replace_inner_stream(tool, inner, error=RuntimeError("inner broke"))
    items = await collect(tool.arun_streaming(query="q"))
    assert items[:3] == [inner[0], inner[2], inner[3]]
    assert all(a is b for a, b in zip(items, [inner[0], inner[2], inner[3]]))
    assert inner[0] == {"event_type": "status_update", "content": "a"}
    assert items[3] == {"event_type": "error", "content": "Error in agent wrapper streaming: inner broke",
                        "is_final": True}
    assert list(items[3]) == ["event_type", "content", "is_final"] and len(items) == 4

    replace_inner_stream(tool, [{"status": "failed", "content": "Error: boom"}])
    assert await collect(tool.arun_streaming(query="q")) == [{"status": "failed", "content": "Error: boom"}]

    replace_inner_stream(tool, [], error=ValueError(""))
    assert (await collect(tool.arun_streaming(query="q")))[-1]["content"] == "Error in agent wrapper streaming: "


async def test_cancellation_and_closing_are_not_swallowed():
    tool = make_tool()
    equip(tool)
    hold = asyncio.Event()
    replace_inner_stream(tool, [{"event_type": "status_update"}], hold=hold)
    received = []

    async def consume():
        async for item in tool.arun_streaming(query="q"):
            received.append(item)

    task = asyncio.create_task(consume())
    while not received:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert received == [{"event_type": "status_update"}]

    stream = tool.arun_streaming(query="q")
    assert await stream.__anext__() == {"event_type": "status_update"}
    await stream.aclose()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


async def test_a_tool_no_agent_registered_has_no_stream():
    tool = make_tool("Answer.")
    with pytest.raises(AttributeError):
        await collect(tool.arun_streaming(query="q"))
    assert await tool.ainvoke({"query": "q"}) == "Answer."


async def test_inner_tool_events_reach_the_outer_stream():
    from vesk_agents.agent import LangGraphReactAgent

    inner_model = ScriptedChatModel(responses=[
        tool_call_message(("time_tool", {}), ("weather_tool", {"city": "Tokyo"})),
        "It is noon and clear in Tokyo."])
    tool = lst.LangGraphStreamingTool(model=inner_model)
    equip(tool)
    outer_model = ScriptedChatModel(responses=[
        tool_call_message(("langgraph_streaming_tool", {"query": "Time and weather in Tokyo?"})), "Done."])
    outer = LangGraphReactAgent(name="outer", instruction="Delegate.", model=outer_model, tools=[tool])
    events = [e async for e in outer.arun_a2a_stream("Time and weather in Tokyo?")]

    inner_events = [e for e in events if e["metadata"].get("agent_name") == "internal_time_weather_agent"]
    assert [e["event_type"] for e in inner_events] == [
        A2AStreamEventType.TOOL_CALL, A2AStreamEventType.TOOL_RESULT, A2AStreamEventType.TOOL_RESULT]
    assert {c["name"] for c in inner_events[0]["tool_info"]["tool_calls"]} == {"time_tool", "weather_tool"}
    assert events[-1]["content"] == "Done."
    assert inner_model.calls[0][-1].content == f"[Time format: {DEFAULT_FORMAT}] Time and weather in Tokyo?"
    tool_message = outer_model.calls[1][-1]
    assert (tool_message.type, tool_message.content) == ("tool", "It is noon and clear in Tokyo.")


def injector_available():
    from vesk_agents.tools.tool_config_injector import inject_config_methods_into_tool

    try:
        inject_config_methods_into_tool(make_tool(), lst.StreamingToolConfig)
    except NotImplementedError:
        return False
    return True


@pytest.mark.skipif(not injector_available(), reason="tools are not equipped with configuration yet")
async def test_agent_level_time_format_and_the_per_run_one_over_it():
    from vesk_agents.agent import LangGraphReactAgent

    inner_model = ScriptedChatModel(responses=["First.", "Second."])
    tool = lst.LangGraphStreamingTool(model=inner_model)
    outer_model = ScriptedChatModel(responses=[
        tool_call_message(("langgraph_streaming_tool", {"query": "Time?"})), "Done.",
        tool_call_message(("langgraph_streaming_tool", {"query": "Time?"})), "Done."])
    outer = LangGraphReactAgent(name="outer", instruction="Delegate.", model=outer_model, tools=[tool],
                                tool_configs={"langgraph_streaming_tool": {"time_format": "%d-%m-%Y %H:%M:%S"}})
    [e async for e in outer.arun_a2a_stream("Time?")]
    metadata = {"tool_configs": {"langgraph_streaming_tool": {"time_format": "%A"}}}
    [e async for e in outer.arun_a2a_stream("Time?", metadata=metadata)]
    assert [call[-1].content for call in inner_model.calls] == [
        "[Time format: %d-%m-%Y %H:%M:%S] Time?", "[Time format: %A] Time?"]
