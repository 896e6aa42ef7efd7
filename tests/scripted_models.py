"""Scripted LangChain chat models for tests and benchmarks.

`ScriptedChatModel` answers each call with the next message of its script and records
what it was called with. It implements `bind_tools` the way real chat models do (the
binding shares the model, so the script and the records stay one), and it streams: under
LangGraph's `astream_events` its answers arrive as `on_chat_model_stream` chunks that merge
back into the scripted message.

    model = ScriptedChatModel(responses=[
        tool_call_message(("add", {"a": 1, "b": 2})),
        final_answer("3"),
    ])

Import it from a test module after putting the tests directory on ``sys.path``.
"""

from __future__ import annotations

import itertools
import json
from collections.abc import AsyncIterator, Iterator, Sequence
from typing import Any

from langchain_core.callbacks import AsyncCallbackManagerForLLMRun, CallbackManagerForLLMRun
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, AIMessageChunk, BaseMessage
from langchain_core.outputs import ChatGeneration, ChatGenerationChunk, ChatResult
from langchain_core.utils.function_calling import convert_to_openai_tool
from pydantic import Field

DEFAULT_USAGE = {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15}
MODEL_NAME = "scripted-model"

_call_ids = itertools.count(1)


def _usage(usage: dict[str, int] | None) -> dict[str, int]:
    return dict(DEFAULT_USAGE if usage is None else usage)


def tool_call_message(*calls: Any, content: str = "", usage: dict[str, int] | None = None) -> AIMessage:
    """An AI message asking for tool calls.

    Each call is a ``(name, args)`` or ``(name, args, call_id)`` tuple, or a tool-call dict;
    calls without an id get "call_<n>" ids unique in the process.
    """
    tool_calls = []
    for call in calls:
        if isinstance(call, dict):
            tool_calls.append({"type": "tool_call", **call})
            continue
        name, args, *rest = call
        call_id = rest[0] if rest else f"call_{next(_call_ids)}"
        tool_calls.append({"type": "tool_call", "name": name, "args": dict(args), "id": call_id})
    return AIMessage(
        content=content,
        tool_calls=tool_calls,
        response_metadata={"finish_reason": "tool_calls", "model_name": MODEL_NAME},
        usage_metadata=_usage(usage),
    )


def final_answer(text: str, usage: dict[str, int] | None = None) -> AIMessage:
    """A final AI answer: finish reason "stop", with usage metadata."""
    return AIMessage(
        content=text,
        response_metadata={"finish_reason": "stop", "model_name": MODEL_NAME},
        usage_metadata=_usage(usage),
    )


class ScriptedChatModel(BaseChatModel):
    """A chat model whose answers are scripted.

    `responses` holds, in order, what the calls answer: an AIMessage (returned as it is,
    with a copy per call), a text (a `final_answer`), or an exception instance (raised).
    A call with no response left raises AssertionError. `calls` records the messages of
    every call, `call_kwargs` its keyword arguments (bound tools arrive as "tools"), and
    `bound_tools` the tools of the latest `bind_tools`. When streamed, text content comes in
    pieces of `chunk_size` characters (whole when None).
    """

    # The script and the records stay out of the model's dump, which LangChain takes for
    # the invocation parameters of every call.
    responses: list[Any] = Field(default_factory=list, exclude=True)
    chunk_size: int | None = None
    calls: list[list[BaseMessage]] = Field(default_factory=list, exclude=True)
    call_kwargs: list[dict[str, Any]] = Field(default_factory=list, exclude=True)
    bound_tools: list[Any] = Field(default_factory=list, exclude=True)

    @property
    def _llm_type(self) -> str:
        return "scripted-chat-model"

    def bind_tools(self, tools: Sequence[Any], *, tool_choice: Any = None, **kwargs: Any):
        self.bound_tools = list(tools)
        if tool_choice is not None:
            kwargs["tool_choice"] = tool_choice
        return self.bind(tools=[convert_to_openai_tool(tool) for tool in tools], **kwargs)

    def _next_response(self, messages: list[BaseMessage], kwargs: dict[str, Any]) -> AIMessage:
        self.calls.append(list(messages))
        self.call_kwargs.append(dict(kwargs))
        if not self.responses:
            raise AssertionError(f"ScriptedChatModel has no response left for call {len(self.calls)}")
        response = self.responses.pop(0)
        if isinstance(response, BaseException):
            raise response
        if isinstance(response, str):
            return final_answer(response)
        if not isinstance(response, AIMessage):
            raise TypeError(f"A scripted response must be an AIMessage, a text or an exception, got {response!r}")
        return response.model_copy(deep=True)

    def _generate(
        self,
        messages: list[BaseMessage],
        stop: list[str] | None = None,
        run_manager: CallbackManagerForLLMRun | None = None,
        **kwargs: Any,
    ) -> ChatResult:
        return ChatResult(generations=[ChatGeneration(message=self._next_response(messages, kwargs))])

    async def _agenerate(
        self,
        messages: list[BaseMessage],
        stop: list[str] | None = None,
        run_manager: AsyncCallbackManagerForLLMRun | None = None,
        **kwargs: Any,
    ) -> ChatResult:
        return self._generate(messages, stop, **kwargs)

    def _chunks(self, message: AIMessage) -> list[ChatGenerationChunk]:
        content = message.content if isinstance(message.content, str) else ""
        size = self.chunk_size or max(len(content), 1)
        pieces = [content[i : i + size] for i in range(0, len(content), size)] or [""]
        chunks = [AIMessageChunk(content=piece, id=message.id) for piece in pieces]
        chunks[0].tool_call_chunks = [
            {"name": call["name"], "args": json.dumps(call["args"]), "id": call["id"], "index": index}
            for index, call in enumerate(message.tool_calls)
        ]
        if not isinstance(message.content, str):
            chunks[0].content = message.content
        # Metadata and usage once, on the last piece, so that merging the chunks gives them back.
        chunks[-1].response_metadata = dict(message.response_metadata)
        chunks[-1].usage_metadata = message.usage_metadata
        return [ChatGenerationChunk(message=chunk) for chunk in chunks]

    def _stream(
        self,
        messages: list[BaseMessage],
        stop: list[str] | None = None,
        run_manager: CallbackManagerForLLMRun | None = None,
        **kwargs: Any,
    ) -> Iterator[ChatGenerationChunk]:
        yield from self._chunks(self._next_response(messages, kwargs))

    async def _astream(
        self,
        messages: list[BaseMessage],
        stop: list[str] | None = None,
        run_manager: AsyncCallbackManagerForLLMRun | None = None,
        **kwargs: Any,
    ) -> AsyncIterator[ChatGenerationChunk]:
        for chunk in self._chunks(self._next_response(messages, kwargs)):
            yield chunk


class ScriptedOpenAIChatModel(ScriptedChatModel):
    """The same model under a class name that reads as an OpenAI model (OpenAI name rules)."""
