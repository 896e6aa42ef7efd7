"""A scripted invoker for tests: answers with prepared outputs and records its calls."""

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from vesk_core.constants import EventLevel, EventType
from vesk_core.event import EventEmitter
from vesk_inference.lm_invoker.lm_invoker import BaseLMInvoker, PromptEntry
from vesk_inference.schema import LMOutput, Message, ModelId


@dataclass
class InvokerCall:
    """One call that a `ScriptedLMInvoker` received."""

    messages: list[Message]
    prompt: Any
    event_emitter: EventEmitter | None
    tools: list[Any] = field(default_factory=list)


class ScriptedLMInvoker(BaseLMInvoker):
    """Answers each call with the next of its scripted responses.

    A response is returned as scripted (an `LMOutput`, a text or any other value), except
    an exception instance, which is raised. With an event emitter, the response text (an
    `LMOutput`'s `response`, or a text response) is emitted as RESPONSE events, in pieces
    of `chunk_size` characters or whole. `calls` records every call, with the tools set
    at that time. A call with no response left fails with an AssertionError.
    """

    def __init__(
        self,
        responses: Sequence[Any] = (),
        model_id: ModelId | str = "openai/scripted-model",
        chunk_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(model_id, **kwargs)
        if chunk_size is not None and chunk_size < 1:
            raise ValueError("chunk_size must be at least 1")
        self.responses = list(responses)
        self.chunk_size = chunk_size
        self.calls: list[InvokerCall] = []

    async def invoke(
        self,
        prompt: str | Sequence[PromptEntry] | None = None,
        event_emitter: EventEmitter | None = None,
        *,
        messages: Sequence[Message] | None = None,
    ) -> LMOutput | Any:
        normalised = self.to_messages(prompt=prompt, messages=messages)
        self.calls.append(
            InvokerCall(messages=normalised, prompt=prompt, event_emitter=event_emitter, tools=list(self.tools))
        )
        if not self.responses:
            raise AssertionError(f"ScriptedLMInvoker has no response left for call {len(self.calls)}")
        response = self.responses.pop(0)
        if isinstance(response, BaseException):
            raise response
        text = response.response if isinstance(response, LMOutput) else response
        if event_emitter is not None and isinstance(text, str) and text:
            size = self.chunk_size or len(text)
            for start in range(0, len(text), size):
                await event_emitter.emit(
                    event_type=EventType.RESPONSE, event_level=EventLevel.INFO, value=text[start : start + size]
                )
        return response
