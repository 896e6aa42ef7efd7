"""Invoker for models served over the OpenAI chat-completions protocol."""

import json
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any
from uuid import uuid4

from langchain_core.utils.function_calling import convert_to_openai_tool

from vesk_core.constants import EventLevel, EventType
from vesk_core.event import EventEmitter
from vesk_core.utils.retry import RetryConfig
from vesk_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vesk_inference.schema import (
    LMOutput,
    Message,
    MessageRole,
    ModelId,
    ModelProvider,
    TokenUsage,
    ToolCall,
    ToolResult,
)

if TYPE_CHECKING:
    from openai import AsyncOpenAI

OPENAI_PROTOCOL_PROVIDERS = frozenset(
    {ModelProvider.OPENAI, ModelProvider.OPENAI_COMPATIBLE, ModelProvider.AZURE_OPENAI}
)
# Used for Azure OpenAI when neither the credentials nor OPENAI_API_VERSION name a version.
DEFAULT_AZURE_API_VERSION = "2024-10-21"


class OpenAILMInvoker(BaseLMInvoker):
    """Calls chat completions of OpenAI, of an OpenAI-compatible endpoint or of Azure OpenAI.

    The tools set with `set_tools` (LangChain tools, functions, pydantic models or
    OpenAI tool definitions) are offered to the model as functions; the model's tool calls
    come back as `ToolCall` records. With an event emitter the answer is streamed and
    every piece of text is emitted as a RESPONSE event while it arrives.
    """

    def __init__(
        self,
        model_id: ModelId | str,
        api_key: str | None = None,
        api_version: str | None = None,
        default_hyperparameters: dict[str, Any] | None = None,
        retry_config: RetryConfig | None = None,
        tools: Sequence[Any] | None = None,
        output_analytics: bool = True,
    ) -> None:
        self._openai_tools: list[dict[str, Any]] = []
        super().__init__(
            model_id,
            default_hyperparameters=default_hyperparameters,
            retry_config=retry_config,
            tools=tools,
            output_analytics=output_analytics,
        )
        if self.model_provider not in OPENAI_PROTOCOL_PROVIDERS:
            raise ValueError(f"OpenAILMInvoker cannot call models of the provider '{self.model_provider.value}'")
        if self.model_provider is not ModelProvider.OPENAI and not self.model_id.path:
            raise ValueError(f"The model id '{self.model_id}' needs an endpoint (path)")
        # Kept private so that the key never shows in a repr or a dump of the invoker.
        self._api_key = api_key
        self.api_version = api_version

    def set_tools(self, tools: Sequence[Any]) -> None:
        tools = list(tools or [])
        self._openai_tools = [convert_to_openai_tool(tool) for tool in tools]
        self.tools = tools

    def _new_client(self) -> "AsyncOpenAI":
        # The client library loads with the first client, not with the invoker module.
        from openai import AsyncAzureOpenAI, AsyncOpenAI

        options: dict[str, Any] = {}
        if self.retry_config is not None:
            options["max_retries"] = self.retry_config.max_retries
            if self.retry_config.timeout is not None:
                options["timeout"] = self.retry_config.timeout
        if self.model_provider is ModelProvider.AZURE_OPENAI:
            return AsyncAzureOpenAI(
                api_key=self._api_key,
                azure_endpoint=self.model_id.path,
                api_version=self.api_version or os.environ.get("OPENAI_API_VERSION") or DEFAULT_AZURE_API_VERSION,
                **options,
            )
        if self.model_provider is ModelProvider.OPENAI_COMPATIBLE:
            # An empty key sends no Authorization header (local servers need none); None
            # would make the client fall back to OPENAI_API_KEY and hand the OpenAI key
            # to a foreign endpoint.
            return AsyncOpenAI(api_key=self._api_key or "", base_url=self.model_id.path, **options)
        return AsyncOpenAI(api_key=self._api_key, **options)

    async def _invoke(self, messages: list[Message], event_emitter: EventEmitter | None) -> LMOutput:
        request: dict[str, Any] = {"model": self.model_id.name, "messages": to_openai_messages(messages)}
        if self._openai_tools:
            request["tools"] = self._openai_tools
        if self.default_hyperparameters:
            # Sent as top-level request fields, whatever the endpoint accepts (temperature, max_tokens, ...).
            request["extra_body"] = dict(self.default_hyperparameters)
        # A client per call: its connections belong to the event loop of this call, and
        # callers may run each call on a new loop (asyncio.run); closing it here leaks nothing.
        async with self._new_client() as client:
            if event_emitter is None:
                return parse_completion(await client.chat.completions.create(**request))
            stream = await client.chat.completions.create(
                **request, stream=True, stream_options={"include_usage": True}
            )
            try:
                return await collect_stream(stream, event_emitter)
            finally:
                await stream.close()


def to_openai_messages(messages: Sequence[Message]) -> list[dict[str, Any]]:
    """The conversation as OpenAI chat messages; each tool result becomes a "tool" message."""
    result: list[dict[str, Any]] = []
    for message in messages:
        parts: list[Any] = []
        tool_calls: list[dict[str, Any]] = []
        for item in message.contents:
            if isinstance(item, ToolResult):
                result.append({"role": "tool", "tool_call_id": item.id, "content": _tool_output_text(item.output)})
            elif isinstance(item, ToolCall):
                tool_calls.append(
                    {
                        "id": item.id,
                        "type": "function",
                        "function": {"name": item.name, "arguments": json.dumps(item.args, default=str)},
                    }
                )
            else:
                parts.append(item)
        if not parts and not tool_calls and message.role is MessageRole.USER and message.contents:
            continue  # only tool results, already added as tool messages
        entry: dict[str, Any] = {"role": message.role.value, "content": _content(parts, bool(tool_calls))}
        if tool_calls:
            entry["tool_calls"] = tool_calls
        result.append(entry)
    return result


def _content(parts: list[Any], has_tool_calls: bool) -> str | list[dict[str, Any]] | None:
    if not parts:
        # An assistant turn of tool calls alone carries no content.
        return None if has_tool_calls else ""
    if all(isinstance(part, str) for part in parts):
        return "\n".join(parts)
    return [{"type": "text", "text": part} if isinstance(part, str) else part for part in parts]


def _tool_output_text(output: Any) -> str:
    if isinstance(output, str):
        return output
    return json.dumps(output, default=str, ensure_ascii=False)


def _tool_args(name: str, arguments: str | None) -> dict[str, Any]:
    if not arguments or not arguments.strip():
        return {}
    try:
        args = json.loads(arguments)
    except json.JSONDecodeError as error:
        raise ValueError(f"The model's arguments for tool '{name}' are not valid JSON: {arguments!r}") from error
    if not isinstance(args, dict):
        raise ValueError(f"The model's arguments for tool '{name}' are not a JSON object: {arguments!r}")
    return args


def _call_id(call_id: str | None) -> str:
    # Some compatible servers leave the id out; the conversation needs one to pair results.
    return call_id or f"call_{uuid4().hex[:24]}"


def _usage(usage: Any) -> TokenUsage | None:
    if usage is None:
        return None
    return TokenUsage(input_tokens=usage.prompt_tokens or 0, output_tokens=usage.completion_tokens or 0)


def parse_completion(completion: Any) -> LMOutput:
    """An `LMOutput` from a non-streamed chat completion."""
    if not completion.choices:
        raise ValueError("The model returned no choices")
    message = completion.choices[0].message
    tool_calls = [
        ToolCall(id=_call_id(call.id), name=call.function.name, args=_tool_args(call.function.name, call.function.arguments))
        for call in (message.tool_calls or [])
        if call.type == "function"
    ]
    return LMOutput(response=message.content or "", tool_calls=tool_calls, token_usage=_usage(completion.usage))


async def collect_stream(stream: Any, event_emitter: EventEmitter) -> LMOutput:
    """Read a streamed chat completion, emitting each piece of text as it arrives."""
    texts: list[str] = []
    calls: dict[int, dict[str, Any]] = {}
    usage = None
    async for chunk in stream:
        if chunk.usage is not None:
            usage = chunk.usage
        for choice in chunk.choices:
            if choice.index != 0:
                continue
            delta = choice.delta
            if delta.content:
                texts.append(delta.content)
                await event_emitter.emit(
                    event_type=EventType.RESPONSE, event_level=EventLevel.INFO, value=delta.content
                )
            for part in delta.tool_calls or []:
                call = calls.setdefault(part.index, {"id": None, "name": "", "arguments": ""})
                if part.id:
                    call["id"] = part.id
                if part.function is not None:
                    call["name"] += part.function.name or ""
                    call["arguments"] += part.function.arguments or ""
    tool_calls = [
        ToolCall(id=_call_id(call["id"]), name=call["name"], args=_tool_args(call["name"], call["arguments"]))
        for _, call in sorted(calls.items())
    ]
    return LMOutput(response="".join(texts), tool_calls=tool_calls, token_usage=_usage(usage))
