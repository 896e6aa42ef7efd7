"""AgentExecutor against LangChain's own AgentExecutor driving a pure-Python multi-action agent.

Both roads run the same 10-step conversation on the same scripted invoker
(vesk_inference.testing.ScriptedLMInvoker) with the same LangChain tools, in one process:

  vesk     this package's AgentExecutor, built from an ExecutorConfig, ainvoke
  python   langchain.agents.AgentExecutor over PythonMultiActionAgent below: the same agent,
           operation for operation (prompt building, response parsing, tool-call events,
           debug lines), written in Python; LangChain's own tool step, without the input and
           output hooks and the observation log line of this package's executor

Each of the ten planning steps asks for one tool call (alternately a dict and a text input),
then the model answers. The prompt grows by two entries a step and is rebuilt at every step,
so the run does 55 tool-call/tool-result conversions and 11 invoker calls. With an event
emitter, each tool call is also emitted. Log output is raised to WARNING (writing log lines is
not what is compared; both roads still build their messages).

Prints milliseconds per run (best mean of several rounds, the roads taking turns) and the
ratio vesk / python.
"""

import asyncio
import logging
from typing import Any, Optional, Union

from langchain.agents import AgentExecutor as LangchainAgentExecutor
from langchain.agents import BaseMultiActionAgent
from langchain_core.agents import AgentAction, AgentFinish
from langchain_core.tools import BaseTool, tool
from pydantic import ConfigDict
from vesk_core.constants import EventLevel, EventType
from vesk_core.event import EventEmitter
from vesk_core.event.handler.base_event_handler import BaseEventHandler
from vesk_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vesk_inference.schema import LMOutput, MessageRole, ToolCall, ToolResult
from vesk_inference.testing import ScriptedLMInvoker

from vesk_agents.executor.agent_executor import AgentExecutor, ExecutorConfig

from _timing import best_mean_seconds

ROUNDS = 7
REPEATS = 40
STEPS = 10
INSTRUCTION = "Look things up with the tools, then answer."
logger = logging.getLogger("bench.python_agent")


@tool
async def lookup(key: str) -> str:
    """Look a key up."""
    return f"value of {key}"


@tool
async def convert(amount: float, unit: str) -> dict:
    """Convert an amount into a unit."""
    return {"amount": amount * 2, "unit": unit}


TOOLS = [lookup, convert]


class PythonMultiActionAgent(BaseMultiActionAgent):
    """The same agent in Python, operation for operation: one prompt per step, one invoker
    call, the answer parsed into actions (each emitted) or the final answer."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    instruction: str
    invoker: BaseLMInvoker
    tools: list[BaseTool]
    event_emitter: Optional[EventEmitter] = None
    input_keys_arg: list[str] = ["input"]
    return_keys_arg: list[str] = ["output"]
    prompt_memory: Optional[list] = None

    @property
    def input_keys(self) -> list[str]:
        return self.input_keys_arg

    @property
    def return_values(self) -> list[str]:
        return self.return_keys_arg

    def plan(self, intermediate_steps, callbacks=None, **kwargs):
        raise NotImplementedError("Synchronous planning is not implemented. Please use the 'aplan' method.")

    async def aplan(self, intermediate_steps, callbacks=None, **kwargs) -> Union[list[AgentAction], AgentFinish]:
        prompt = self._create_prompt(intermediate_steps, **kwargs)
        logger.debug(f"Prompt messages for VESKMultiActionAgent aplan: {prompt}")
        response = await self.invoker.invoke(prompt=prompt, event_emitter=self.event_emitter)
        return await self._parse_response(response)

    def get_allowed_tools(self) -> Optional[list[str]]:
        return [t.name for t in self.tools]

    def tool_run_logging_kwargs(self) -> dict:
        return {}

    def _create_prompt(self, intermediate_steps, **kwargs) -> list:
        prompt: list[Any] = [(MessageRole.SYSTEM, [self.instruction])]
        if self.prompt_memory:
            prompt.extend(self.prompt_memory)
        prompt.append((MessageRole.USER, [kwargs["input"]]))
        for i, (action, observation) in enumerate(intermediate_steps):
            call_id = f"call_{action.tool}_{i}"
            args = action.tool_input if isinstance(action.tool_input, dict) else {"query": action.tool_input}
            prompt.append((MessageRole.ASSISTANT, [ToolCall(id=call_id, name=action.tool, args=args)]))
            prompt.append((MessageRole.USER, [ToolResult(id=call_id, output=observation)]))
        return prompt

    async def _handle_tool_calls(self, tool_calls) -> Optional[list[AgentAction]]:
        if not tool_calls:
            return None
        actions = []
        for call in tool_calls:
            tool_input = call.args or {}
            text = f"Invoking: `{call.name}` with `{tool_input}`\n"
            actions.append(AgentAction(tool=call.name, tool_input=tool_input, log=f"\n{text}\n"))
            if self.event_emitter:
                await self.event_emitter.emit(event_type=EventType.DATA, event_level=EventLevel.INFO, value=text)
        return actions

    async def _parse_response(self, response) -> Union[list[AgentAction], AgentFinish]:
        logger.debug(f"Response from LM Invoker in VESKMultiActionAgent: {response}")
        if not isinstance(response, LMOutput):
            return AgentFinish(return_values={"output": response}, log=response)
        actions = await self._handle_tool_calls(response.tool_calls)
        if actions:
            return actions
        text = str(response.response)
        return AgentFinish(return_values={"output": text}, log=text)


class Discard(BaseEventHandler):
    def __init__(self):
        super().__init__("discard")

    async def emit(self, event):
        pass


def script() -> list[LMOutput]:
    responses = []
    for step in range(STEPS):
        if step % 2:
            call = ToolCall(id=f"m{step}", name="convert", args={"amount": float(step), "unit": "eur"})
        else:
            # A text input, as a model of another protocol may give it.
            call = ToolCall.model_construct(id=f"m{step}", name="lookup", args=f"k{step}")
        responses.append(LMOutput.model_construct(response="", tool_calls=[call], token_usage=None))
    responses.append(LMOutput(response="All looked up."))
    return responses


def make_runners():
    conversation = script()
    emitters = {"vesk": EventEmitter([Discard()]), "python": EventEmitter([Discard()])}
    invokers = {name: ScriptedLMInvoker() for name in emitters}
    vesk = AgentExecutor(ExecutorConfig(INSTRUCTION, invokers["vesk"], TOOLS, event_emitter=emitters["vesk"]))
    python = LangchainAgentExecutor(
        agent=PythonMultiActionAgent(
            instruction=INSTRUCTION, invoker=invokers["python"], tools=TOOLS, event_emitter=emitters["python"]
        ),
        tools=TOOLS,
        handle_parsing_errors=True,
    )

    def runner(name, executor):
        async def run():
            invokers[name].responses = list(conversation)
            invokers[name].calls.clear()
            result = await executor.ainvoke({"input": "go"})
            return result["output"]

        return run

    return {"vesk": runner("vesk", vesk), "python": runner("python", python)}


async def main():
    logging.getLogger().setLevel(logging.WARNING)
    times = await best_mean_seconds(make_runners(), ROUNDS, REPEATS, "All looked up.")
    print(f"{STEPS} tool steps, then the answer:")
    for name, seconds in times.items():
        print(f"  {name:7s} {seconds * 1000:8.2f} ms per run")
    print(f"  vesk / python = {times['vesk'] / times['python']:.2f}")


if __name__ == "__main__":
    asyncio.run(main())
