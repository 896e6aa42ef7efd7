"""The base type of every language-model invoker."""

from collections.abc import Sequence
from typing import Any

from vesk_core.event import EventEmitter
from vesk_core.utils.retry import RetryConfig
from vesk_inference.schema import LMOutput, Message, MessageRole, ModelId, ModelProvider

# A prompt entry: a role and its content items, e.g. (MessageRole.USER, ["Hello"]).
PromptEntry = tuple[MessageRole, Sequence[Any]]


class BaseLMInvoker:
    """Calls one language model.

    `invoke` takes the conversation either as `messages` (a list of `Message`) or as
    `prompt` (a list of (`MessageRole`, [items]) pairs, or a single text taken as one
    user message), and returns an `LMOutput`. Given an event emitter, the invoker emits
    the model's output text through it while the answer is produced.
    """

    def __init__(
        self,
        model_id: ModelId | str,
        default_hyperparameters: dict[str, Any] | None = None,
        retry_config: RetryConfig | None = None,
        tools: Sequence[Any] | None = None,
        output_analytics: bool = True,
    ) -> None:
        if isinstance(model_id, str):
            model_id = ModelId.from_string(model_id)
        if not isinstance(model_id, ModelId):
            raise TypeError(f"model_id must be a ModelId or a model-id text, got {type(model_id).__name__}")
        if default_hyperparameters is not None and not isinstance(default_hyperparameters, dict):
            raise TypeError("default_hyperparameters must be a dictionary")
        if isinstance(retry_config, dict):
            retry_config = RetryConfig(**retry_config)
        if retry_config is not None and not isinstance(retry_config, RetryConfig):
            raise TypeError(f"retry_config must be a RetryConfig, got {type(retry_config).__name__}")
        self.model_id = model_id
        self.default_hyperparameters = dict(default_hyperparameters or {})
        self.retry_config = retry_config
        self.output_analytics = bool(output_analytics)
        self.tools: list[Any] = []
        if tools:
            self.set_tools(tools)

    @property
    def model_provider(self) -> ModelProvider:
        return self.model_id.provider

    @property
    def model_name(self) -> str:
        return self.model_id.name

    def set_tools(self, tools: Sequence[Any]) -> None:
        """Make these tools the ones offered to the model on later calls."""
        self.tools = list(tools or [])

    async def invoke(
        self,
        prompt: str | Sequence[PromptEntry] | None = None,
        event_emitter: EventEmitter | None = None,
        *,
        messages: Sequence[Message] | None = None,
    ) -> LMOutput | Any:
        """Call the model with the conversation and return its output."""
        return await self._invoke(self.to_messages(prompt=prompt, messages=messages), event_emitter)

    async def _invoke(self, messages: list[Message], event_emitter: EventEmitter | None) -> LMOutput | Any:
        """Call the model with the normalised conversation; each invoker kind implements it.

        Not abstract, so that a subclass may override `invoke` itself instead.
        """
        raise NotImplementedError(f"{type(self).__name__} does not implement _invoke")

    @staticmethod
    def to_messages(
        prompt: str | Sequence[PromptEntry] | None = None,
        messages: Sequence[Message] | None = None,
    ) -> list[Message]:
        """Normalise either prompt form into a list of `Message`."""
        if (prompt is None) == (messages is None):
            raise TypeError("invoke() takes exactly one of 'prompt' and 'messages'")
        if messages is not None:
            if isinstance(messages, (str, bytes)) or not isinstance(messages, Sequence):
                raise TypeError("messages must be a list of Message")
            for message in messages:
                if not isinstance(message, Message):
                    raise TypeError(f"messages must hold Message records, got {type(message).__name__}")
            return list(messages)
        if isinstance(prompt, str):
            return [Message.user(prompt)]
        if not isinstance(prompt, Sequence):
            raise TypeError("prompt must be a text or a list of (MessageRole, contents) pairs")
        result = []
        for entry in prompt:
            if not (isinstance(entry, (tuple, list)) and len(entry) == 2):
                raise TypeError(f"A prompt entry must be a (MessageRole, contents) pair, got {entry!r}")
            role, contents = entry
            result.append(Message(role=MessageRole(role), contents=contents))
        return result
