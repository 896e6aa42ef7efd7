"""AgentExecutor: construction from ExecutorConfig and whole asynchronous runs over the scripted invoker."""

import dataclasses
from types import SimpleNamespace

import pytest
from executor_doubles import RecordingTool, add, echo, shout
from langchain.agents import AgentExecutor as LangchainAgentExecutor
from langchain.agents import agent as langchain_agent_module
from langchain_core.agents import AgentAction, AgentStep
from langchain_core.callbacks import AsyncCallbackHandler
from langchain_core.tools import tool
from vesk_core.constants import EventLevel, EventType
from vesk_inference.schema import LMOutput, MessageRole, ToolCall, ToolResult
from vesk_inference.testing import ScriptedLMInvoker

from vesk_agents.executor.agent_executor import AgentExecutor, ExecutorConfig, VESKMultiActionAgent

SYSTEM, USER, ASSISTANT = MessageRole.SYSTEM, MessageRole.USER, MessageRole.ASSISTANT
STOPPED = "Agent stopped due to iteration limit or time limit."


def calls(*wanted):
    """An LMOutput asking for the tool calls (name, args); args may be a text."""
    made = [ToolCall.model_construct(id=f"model_{i}", name=name, args=args) for i, (name, args) in enumerate(wanted)]
    return LMOutput.model_construct(response="", tool_calls=made, token_usage=None)


def make_executor(responses, tools=(add, echo), cls=AgentExecutor, options=None, **settings):
    """An executor over a scripted invoker: settings go to the config, options to the executor."""
    invoker = ScriptedLMInvoker(responses)
    return cls(ExecutorConfig("Use the tools.", invoker, list(tools), **settings), **(options or {})), invoker


class Recorder(AsyncCallbackHandler):
    def __init__(self):
        self.seen = []

    async def on_agent_action(self, action, **kwargs):
        self.seen.append(("agent_action", action.tool, kwargs.get("color")))

    async def on_tool_end(self, output, **kwargs):
        self.seen.append(("tool_end", output, kwargs.get("llm_prefix", "<none>")))


def test_config_defaults_and_construction():
    invoker = ScriptedLMInvoker()
    config = ExecutorConfig("Use the tools.", invoker, (add, echo))
    assert dataclasses.is_dataclass(config)
    assert [f.name for f in dataclasses.fields(ExecutorConfig)] == [
        "instruction", "invoker", "tools", "max_iterations", "max_execution_time", "verbose", "event_emitter",
        "handle_parsing_errors", "prompt_memory",
    ]
    assert (config.max_iterations, config.max_execution_time, config.verbose, config.event_emitter,
            config.handle_parsing_errors, config.prompt_memory) == (15, None, False, None, True, None)
    assert config == ExecutorConfig("Use the tools.", invoker, (add, echo))

    executor = AgentExecutor(config)
    assert isinstance(executor, LangchainAgentExecutor) and type(executor).__mro__[1] is LangchainAgentExecutor
    assert isinstance(executor.agent, VESKMultiActionAgent)
    assert executor.tools == (add, echo) and executor.agent.tools == [add, echo]
    assert executor.agent.invoker is invoker
    assert executor.event_emitter is None and executor.agent.event_emitter is None
    assert (executor.max_iterations, executor.handle_parsing_errors, executor.verbose) == (15, True, False)


def test_event_emitter_is_the_configured_one(emitter):
    executor, _ = make_executor([], event_emitter=emitter)
    assert executor.event_emitter is emitter and executor.agent.event_emitter is emitter


def test_keywords_reach_the_base_and_may_not_repeat_the_configured_ones():
    invoker = ScriptedLMInvoker()
    config = ExecutorConfig("Use the tools.", invoker, [add])
    assert AgentExecutor(config, return_intermediate_steps=True).return_intermediate_steps is True
    for name in ("verbose", "agent", "tools", "max_iterations"):
        with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{name}'"):
            AgentExecutor(config, **{name: None})


async def test_run_with_dict_and_text_tool_inputs_then_answer(records):
    memory = [(USER, ["Earlier question"]), (ASSISTANT, ["Earlier answer"])]
    executor, invoker = make_executor(
        [calls(("add", {"a": 1, "b": 2})), calls(("echo", "hello")), LMOutput(response="All done.")],
        prompt_memory=memory,
    )
    result = await executor.ainvoke({"input": "Add and echo."})
    assert result == {"input": "Add and echo.", "output": "All done."}
    assert len(invoker.calls) == 3
    start = [(SYSTEM, ["Use the tools."]), *memory, (USER, ["Add and echo."])]
    assert invoker.calls[0].prompt == start
    second = invoker.calls[1].prompt
    assert second == start + [
        (ASSISTANT, [ToolCall(id="call_add_0", name="add", args={"a": 1, "b": 2})]),
        (USER, [ToolResult(id="call_add_0", output={"sum": 3})]),
    ]
    assert invoker.calls[2].prompt[len(second):] == [
        (ASSISTANT, [ToolCall(id="call_echo_1", name="echo", args={"query": "hello"})]),
        (USER, [ToolResult(id="call_echo_1", output="echo hello")]),
    ]
    assert records() == [("INFO", "Tool add responded: {'sum': 3}"), ("INFO", "Tool echo responded: echo hello")]


async def test_several_tool_calls_in_one_step_run_and_keep_their_order():
    executor, invoker = make_executor(
        [calls(("echo", {"query": "x"}), ("add", {"a": 2, "b": 2}), ("echo", {"query": "y"})), LMOutput(response="ok")],
        options={"return_intermediate_steps": True},
    )
    result = await executor.ainvoke({"input": "go"})
    assert [(a.tool, obs) for a, obs in result["intermediate_steps"]] == [
        ("echo", "echo x"), ("add", {"sum": 4}), ("echo", "echo y"),
    ]
    results = [entry[1][0] for entry in invoker.calls[1].prompt if isinstance(entry[1][0], ToolResult)]
    assert [(r.id, r.output) for r in results] == [("call_echo_0", "echo x"), ("call_add_1", {"sum": 4}), ("call_echo_2", "echo y")]


class HookedExecutor(AgentExecutor):
    """Rewrites the tool input before and the observation after each tool; records the hook calls."""

    hook_calls: list = []

    async def _preprocess_tool_input(self, tool_input):
        type(self).hook_calls.append(("pre", tool_input))
        return {**tool_input, "b": 10}

    async def _postprocess_tool_output(self, tool_output):
        type(self).hook_calls.append(("post", tool_output))
        return f"mapped {tool_output['sum']}"


@pytest.fixture
def hooked():
    HookedExecutor.hook_calls = []
    return HookedExecutor


async def test_subclass_hooks_rewrite_input_and_observation(hooked, records):
    executor, invoker = make_executor([calls(("add", {"a": 1, "b": 2})), LMOutput(response="ok")], cls=hooked,
                                      options={"return_intermediate_steps": True})
    result = await executor.ainvoke({"input": "go"})
    assert hooked.hook_calls == [("pre", {"a": 1, "b": 2}), ("post", {"sum": 11})]
    assert result["intermediate_steps"][0][1] == "mapped 11"
    assert invoker.calls[1].prompt[-1] == (USER, [ToolResult(id="call_add_0", output="mapped 11")])
    assert records() == [("INFO", "Tool add responded: mapped 11")]


async def test_unknown_tool_gets_the_invalid_tool_observation_without_hooks(hooked, records):
    executor, invoker = make_executor([calls(("nope", {"x": 1})), LMOutput(response="ok")], cls=hooked)
    assert (await executor.ainvoke({"input": "go"}))["output"] == "ok"
    observation = "nope is not a valid tool, try one of [add, echo]."
    assert invoker.calls[1].prompt[-1] == (USER, [ToolResult(id="call_nope_0", output=observation)])
    assert hooked.hook_calls == []
    assert records() == [("WARNING", f"Invalid tool requested: nope. Observation: {observation}")]


async def test_return_direct_tool_answers_the_run():
    recorder = Recorder()
    executor, invoker = make_executor([calls(("shout", {"query": "hey"}))], tools=(add, shout))
    result = await executor.ainvoke({"input": "go"}, config={"callbacks": [recorder]})
    assert result["output"] == "HEY" and len(invoker.calls) == 1
    assert recorder.seen == [("agent_action", "shout", "green"), ("tool_end", "HEY", "")]


@pytest.mark.parametrize("return_direct", [False, True])
async def test_tool_step_hands_the_tool_exactly_its_keywords(return_direct):
    recorder = RecordingTool(return_direct=return_direct)
    executor, _ = make_executor([], tools=(recorder,))
    action = AgentAction(tool="recorder", tool_input={"q": 1}, log="")
    step = await executor._aperform_agent_action({"recorder": recorder}, {}, action)
    assert isinstance(step, AgentStep) and step.action is action and step.observation == "recorded"
    expected = {"verbose": False, "color": None, "callbacks": None}
    if return_direct:
        expected["llm_prefix"] = ""
    assert recorder.seen == [({"q": 1}, expected)]


@pytest.mark.parametrize("limit", [{"max_iterations": 2}, {"max_execution_time": 60.0}])
async def test_limits_stop_the_run_with_the_fixed_answer(limit, monkeypatch):
    # LangChain's loop reads the time spent from its module's clock after every step; the slow tool moves
    # that clock past the limit, so the first step reaches it however fast the machine is.
    now = [0.0]
    monkeypatch.setattr(langchain_agent_module, "time", SimpleNamespace(time=lambda: now[0]))

    @tool
    async def slow(query: str) -> str:
        """Take a while."""
        now[0] += 61.0
        return "late"

    responses = [calls(("slow" if "max_execution_time" in limit else "echo", {"query": "again"})) for _ in range(3)]
    executor, invoker = make_executor(responses, tools=(echo, slow), **limit)
    assert (await executor.ainvoke({"input": "loop"}))["output"] == STOPPED
    assert len(invoker.calls) == (2 if "max_iterations" in limit else 1)


async def test_emitter_receives_tool_call_and_answer_events_in_order(emitter, handler):
    executor, _ = make_executor(
        [calls(("add", {"a": 1, "b": 1}), ("echo", {"query": "z"})), LMOutput(response="Bye")], event_emitter=emitter
    )
    await executor.ainvoke({"input": "go"})
    assert [(e.type, e.level, e.value) for e in handler.events] == [
        (EventType.DATA, EventLevel.INFO, "Invoking: `add` with `{'a': 1, 'b': 1}`\n"),
        (EventType.DATA, EventLevel.INFO, "Invoking: `echo` with `{'query': 'z'}`\n"),
        (EventType.RESPONSE, EventLevel.INFO, "Bye"),
    ]


def test_sync_paths_refuse(records):
    executor, invoker = make_executor([LMOutput(response="never")])
    with pytest.raises(NotImplementedError, match="Synchronous planning is not implemented"):
        executor.invoke({"input": "go"})
    assert invoker.calls == []

    recorder = RecordingTool()
    with pytest.raises(
        NotImplementedError,
        match=r"^Synchronous agent action execution is not implemented\. Please use the '_aperform_agent_action' method\.$",
    ):
        executor._perform_agent_action({"recorder": recorder}, {}, AgentAction(tool="recorder", tool_input="x", log=""))
    assert recorder.seen == []
    assert records()[-1] == (
        "WARNING",
        "AgentExecutor synchronous '_perform_agent_action' was called but is not implemented. "
        "Use '_aperform_agent_action' instead.",
    )


async def test_failing_tool_propagates_without_a_log_line(records):
    @tool
    async def broken(query: str) -> str:
        """Fail."""
        raise KeyError("broken tool")

    executor, _ = make_executor([calls(("broken", {"query": "x"}))], tools=(broken,))
    with pytest.raises(KeyError, match="broken tool"):
        await executor.ainvoke({"input": "go"})
    assert records() == []
