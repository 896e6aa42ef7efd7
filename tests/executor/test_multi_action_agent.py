"""VESKMultiActionAgent: prompts, response parsing, tool-call events, early stop and the refused sync plan."""

import pydantic
import pytest
from executor_doubles import add, echo
from langchain.agents import BaseMultiActionAgent
from langchain_core.agents import AgentAction, AgentFinish
from vesk_core.constants import EventLevel, EventType
from vesk_inference.schema import LMOutput, MessageRole, ToolCall, ToolResult
from vesk_inference.testing import ScriptedLMInvoker

from vesk_agents.executor.agent_executor import VESKMultiActionAgent

SYSTEM, USER, ASSISTANT = MessageRole.SYSTEM, MessageRole.USER, MessageRole.ASSISTANT


def make_agent(responses=(), **kwargs):
    return VESKMultiActionAgent("Be brief.", ScriptedLMInvoker(responses), [add, echo], **kwargs)


def test_agent_is_a_langchain_multi_action_agent_with_its_fields():
    agent = make_agent()
    assert isinstance(agent, BaseMultiActionAgent)
    assert list(VESKMultiActionAgent.model_fields) == [
        "instruction", "invoker", "tools", "event_emitter", "input_keys_arg", "return_keys_arg", "prompt_memory",
    ]
    assert agent.input_keys == ["input"] and agent.input_keys is agent.input_keys_arg
    assert agent.return_values == ["output"] and agent.return_values is agent.return_keys_arg
    assert agent.get_allowed_tools() == ["add", "echo"]
    first, second = agent.tool_run_logging_kwargs(), agent.tool_run_logging_kwargs()
    assert first == {} and first is not second
    # Mutable defaults belong to each agent.
    agent.input_keys_arg.append("extra")
    assert make_agent().input_keys == ["input"]


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        (("Be brief.", "not an invoker", []), {}, pydantic.ValidationError),
        (("Be brief.", ScriptedLMInvoker(), []), {"event_emitter": "not an emitter"}, pydantic.ValidationError),
        (("Be brief.", ScriptedLMInvoker(), []), {"input_keys_arg": ["q"]}, TypeError),
    ],
)
def test_construction_validates_and_takes_only_its_parameters(args, kwargs, error):
    with pytest.raises(error):
        VESKMultiActionAgent(*args, **kwargs)


@pytest.mark.parametrize("memory", [None, [], [(USER, ["earlier"]), (ASSISTANT, ["reply"]), (USER, ["more"])]])
def test_first_prompt_holds_instruction_memory_and_input(memory):
    prompt = make_agent(prompt_memory=memory)._create_prompt([], input="What now?")
    assert prompt == [(SYSTEM, ["Be brief."]), *(memory or []), (USER, ["What now?"])]


def test_steps_become_tool_calls_and_results_with_made_up_ids():
    observation = {"sum": 3}
    steps = [
        (AgentAction(tool="add", tool_input={"a": 1, "b": 2}, log=""), observation),
        (AgentAction(tool="echo", tool_input="hi", log=""), "echo hi"),
        (AgentAction(tool="add", tool_input={}, log=""), None),
    ]
    prompt = make_agent()._create_prompt(steps, input="q")
    assert prompt[2:] == [
        (ASSISTANT, [ToolCall(id="call_add_0", name="add", args={"a": 1, "b": 2})]),
        (USER, [ToolResult(id="call_add_0", output=observation)]),
        (ASSISTANT, [ToolCall(id="call_echo_1", name="echo", args={"query": "hi"})]),
        (USER, [ToolResult(id="call_echo_1", output="echo hi")]),
        (ASSISTANT, [ToolCall(id="call_add_2", name="add", args={})]),
        (USER, [ToolResult(id="call_add_2", output=None)]),
    ]
    assert prompt[3][1][0].output is observation


@pytest.mark.parametrize(
    "steps, kwargs, error, message",
    [
        ([], {}, KeyError, "input"),
        ([(AgentAction(tool="add", tool_input={}, log=""),)], {"input": "q"}, ValueError, "not enough values"),
        ([5], {"input": "q"}, TypeError, "cannot unpack non-iterable int object"),
    ],
)
async def test_bad_inputs_fail_before_the_invoker_is_called(steps, kwargs, error, message):
    agent = make_agent()
    with pytest.raises(error, match=message):
        await agent.aplan(steps, **kwargs)
    assert agent.invoker.calls == []


async def test_aplan_calls_the_invoker_once_with_the_prompt_and_emitter(emitter, records):
    agent = make_agent([LMOutput(response="Fine.")], event_emitter=emitter)
    finish = await agent.aplan([], callbacks=None, input="How are you?")
    assert finish.return_values == {"output": "Fine."} and finish.log == "Fine."
    (call,) = agent.invoker.calls
    assert call.prompt == [(SYSTEM, ["Be brief."]), (USER, ["How are you?"])]
    assert call.event_emitter is emitter
    debug = [message for level, message in records(0) if level == "DEBUG"]
    assert debug == [
        "Prompt messages for VESKMultiActionAgent aplan: " + str(call.prompt),
        "Response from LM Invoker in VESKMultiActionAgent: " + str(LMOutput(response="Fine.")),
    ]


@pytest.mark.parametrize(
    "response, output",
    [
        (LMOutput(response="Done.", tool_calls=[]), "Done."),
        (LMOutput.model_construct(response=42, tool_calls=None), "42"),
        ("plain text answer", "plain text answer"),
    ],
)
async def test_answers_without_tool_calls_finish(response, output):
    finish = await make_agent()._parse_response(response)
    assert isinstance(finish, AgentFinish)
    assert finish.return_values == {"output": output} and finish.log == output
    if isinstance(response, str):
        assert finish.return_values["output"] is response


async def test_tool_calls_become_actions_and_data_events_in_order(emitter, handler):
    calls = [
        ToolCall(id="m1", name="add", args={"a": 1, "b": 2}),
        ToolCall.model_construct(id="m2", name="echo", args=None),
    ]
    actions = await make_agent(event_emitter=emitter)._parse_response(LMOutput.model_construct(response="", tool_calls=calls))
    texts = ["Invoking: `add` with `{'a': 1, 'b': 2}`\n", "Invoking: `echo` with `{}`\n"]
    assert [(a.tool, a.tool_input, a.log) for a in actions] == [
        ("add", {"a": 1, "b": 2}, "\n" + texts[0] + "\n"),
        ("echo", {}, "\n" + texts[1] + "\n"),
    ]
    assert [(e.type, e.level, e.value) for e in handler.events] == [
        (EventType.DATA, EventLevel.INFO, texts[0]),
        (EventType.DATA, EventLevel.INFO, texts[1]),
    ]
    assert await make_agent()._handle_tool_calls([]) is None


async def test_failing_emission_stops_the_conversion(emitter, handler):
    async def fail(event):
        raise RuntimeError("handler down")

    handler.emit = fail
    agent = make_agent(event_emitter=emitter)
    with pytest.raises(RuntimeError, match="handler down"):
        await agent._handle_tool_calls([ToolCall(id="m1", name="add", args={})])


def test_early_stop_answers_only_force():
    finish = make_agent().return_stopped_response("force", [])
    assert finish.return_values == {"output": "Agent stopped due to iteration limit or time limit."}
    assert finish.log == "Agent stopped due to iteration limit or time limit.\n"
    with pytest.raises(ValueError, match="^Got unsupported early_stopping_method `generate`$"):
        make_agent().return_stopped_response("generate", [])


def test_sync_plan_warns_and_refuses(records):
    agent = make_agent([LMOutput(response="never")])
    with pytest.raises(NotImplementedError, match=r"^Synchronous planning is not implemented\. Please use the 'aplan' method\.$"):
        agent.plan([], input="q")
    assert records() == [
        ("WARNING", "VESKMultiActionAgent synchronous 'plan' method was called but is not implemented. Use 'aplan' instead.")
    ]
    assert agent.invoker.calls == []
