"""A LangChain agent executor that runs a language-model invoker as a multi-action agent."""

import langchain.agents.agent
from collections.abc import Sequence
from dataclasses import dataclass
from langchain.agents.agent import BaseMultiActionAgent
from langchain_core.agents import AgentAction, AgentFinish
from langchain_core.callbacks.base import BaseCallbackHandler, BaseCallbackManager
from langchain_core.tools.base import BaseTool
from logging import Logger
from typing import Any
from vesk_core.event.event_emitter import EventEmitter
from vesk_core.utils.logger_manager import LoggerManager
from vesk_inference.lm_invoker.lm_invoker import BaseLMInvoker

manager: LoggerManager
logger: Logger

@dataclass
class ExecutorConfig:
    """Configuration of an AgentExecutor: the agent's instruction, invoker, tools and memory,
    the limits and settings of the run loop, and the event emitter."""
    instruction: str
    invoker: BaseLMInvoker
    tools: Sequence[BaseTool]
    max_iterations: int | None = ...
    max_execution_time: float | None = ...
    verbose: bool = ...
    event_emitter: EventEmitter | None = ...
    handle_parsing_errors: bool = ...
    prompt_memory: list | None = ...

class VESKMultiActionAgent(BaseMultiActionAgent):
    """A LangChain multi-action agent over a language-model invoker.

    Each planning step turns the run's input, the prompt memory and the tool steps taken so far into
    one prompt, calls the invoker once and turns its answer into tool actions or the final answer.
    With an event emitter, every tool call the model requests is also emitted as a data event.
    Planning is asynchronous only."""
    instruction: str
    invoker: BaseLMInvoker
    tools: list[BaseTool]
    event_emitter: EventEmitter | None = ...
    input_keys_arg: list[str] = ...
    return_keys_arg: list[str] = ...
    prompt_memory: list | None = ...

    def __init__(
        self,
        instruction: str,
        invoker: BaseLMInvoker,
        tools: list[BaseTool],
        event_emitter: EventEmitter | None = None,
        prompt_memory: list | None = None,
    ) -> None:
        """Make the agent from its instruction, invoker and tools, with an optional event emitter and
        prompt memory (earlier conversation entries in prompt-entry form)."""

    @property
    def input_keys(self):
        """The keys of the inputs the agent expects."""

    @property
    def return_values(self):
        """The keys of the agent's final result."""

    def plan(
        self,
        intermediate_steps: list[tuple[AgentAction, Any]],
        callbacks: list[BaseCallbackHandler] | BaseCallbackManager | None = None,
        **kwargs: Any,
    ) -> list | AgentFinish:
        """Refuse: planning is asynchronous only (use aplan)."""

    async def aplan(
        self,
        intermediate_steps: list[tuple[AgentAction, Any]],
        callbacks: list[BaseCallbackHandler] | BaseCallbackManager | None = None,
        **kwargs: Any,
    ) -> list | AgentFinish:
        """Decide the next actions, or the final answer, from the run's inputs and the steps so far.

        Args:
            intermediate_steps: The (action, observation) pairs of the steps taken so far.
            callbacks: Accepted for LangChain's interface; not used.
            **kwargs: The run's inputs; they must hold "input".

        Returns:
            The tool actions to run, or the AgentFinish that ends the run."""

    def get_allowed_tools(self) -> list[str] | None:
        """The names of the agent's tools, in order."""

    def return_stopped_response(
        self,
        early_stopping_method: str,
        _intermediate_steps: list[tuple[AgentAction, Any]],
        **kwargs: Any,
    ) -> AgentFinish:
        """The final answer of a run stopped by its iteration or time limit; only "force" is supported."""

    def tool_run_logging_kwargs(self) -> dict:
        """No extra keyword arguments for tool runs: a new empty dictionary."""

class AgentExecutor(langchain.agents.agent.AgentExecutor):
    """LangChain's agent executor running a VESKMultiActionAgent, built from an ExecutorConfig.

    Run it through LangChain's asynchronous interface with an input dictionary holding "input"; the
    answer comes under "output". Each tool step awaits _preprocess_tool_input before the tool and
    _postprocess_tool_output after it, which subclasses may override, and logs the observation.
    The synchronous tool step refuses to run."""
    def __init__(self, config: ExecutorConfig, **kwargs: Any) -> None:
        """Build the agent from the configuration and the executor around it; further keyword arguments
        go to LangChain's executor."""

    @property
    def event_emitter(self):
        """The event emitter of the configuration, or None."""
