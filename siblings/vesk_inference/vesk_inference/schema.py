"""Model ids, chat messages and the output of a model call."""

import re
from enum import StrEnum
from typing import Any

from pydantic import BaseModel, Field, field_validator, model_validator


class ModelProvider(StrEnum):
    """Providers a model id can name; the value is the provider part of a model-id text."""

    OPENAI = "openai"
    OPENAI_COMPATIBLE = "openai-compatible"
    AZURE_OPENAI = "azure-openai"
    ANTHROPIC = "anthropic"
    GOOGLE = "google"


# Providers whose model id carries the endpoint: "<provider>/<endpoint>:<model name>".
ENDPOINT_PROVIDERS = frozenset({ModelProvider.OPENAI_COMPATIBLE, ModelProvider.AZURE_OPENAI})

# An endpoint is an http(s) URL; the model name follows the first colon after the
# host, its port and its path, so model names may themselves hold colons and slashes.
# A port is taken possessively: "http://h:8000/v1" and "http://h:8000" are endpoints
# without a name, never the endpoint "http://h" with the name "8000/v1" or "8000".
_ENDPOINT_ID = re.compile(
    r"(?P<path>https?://(?:\[[^\]/]+\]|[^/:\[\]]+)(?::\d+(?=[/:]|$))?+(?:/[^:]*)?):(?P<name>.+)",
    re.DOTALL,
)


class ModelId(BaseModel):
    """Identifies one model: its provider, its name and, for endpoint providers, the endpoint."""

    provider: ModelProvider
    name: str = Field(min_length=1)
    path: str | None = None

    @classmethod
    def from_string(cls, text: str) -> "ModelId":
        """Read "<provider>/<name>", or "<provider>/<endpoint>:<name>" for endpoint providers.

        Raises ValueError for a text that is not such a model id.
        """
        if not isinstance(text, str):
            raise TypeError(f"A model id must be a text, got {type(text).__name__}")
        provider_text, slash, rest = text.partition("/")
        if not slash:
            raise ValueError(f"Invalid model id '{text}': expected '<provider>/<model name>'")
        try:
            provider = ModelProvider(provider_text)
        except ValueError:
            known = ", ".join(p.value for p in ModelProvider)
            raise ValueError(
                f"Invalid model id '{text}': unknown provider '{provider_text}' (known: {known})"
            ) from None
        if provider in ENDPOINT_PROVIDERS:
            match = _ENDPOINT_ID.fullmatch(rest)
            if match is None or not match["name"].strip():
                raise ValueError(
                    f"Invalid model id '{text}': expected '{provider.value}/<http(s) endpoint>:<model name>'"
                )
            return cls(provider=provider, name=match["name"], path=match["path"])
        if not rest.strip():
            raise ValueError(f"Invalid model id '{text}': the model name is empty")
        return cls(provider=provider, name=rest)

    def to_string(self) -> str:
        """The model-id text that `from_string` reads back into this id."""
        if self.provider in ENDPOINT_PROVIDERS and self.path:
            return f"{self.provider.value}/{self.path}:{self.name}"
        return f"{self.provider.value}/{self.name}"

    def __str__(self) -> str:
        return self.to_string()


class MessageRole(StrEnum):
    """Author of a chat message."""

    SYSTEM = "system"
    USER = "user"
    ASSISTANT = "assistant"


class ToolCall(BaseModel):
    """The model's request to call one tool."""

    id: str
    name: str
    args: dict[str, Any] = Field(default_factory=dict)


class ToolResult(BaseModel):
    """The output of one tool call, sent back to the model."""

    id: str
    output: Any = None


# Which content items each role may carry, besides texts and content-part mappings.
_ROLE_ITEMS: dict[MessageRole, tuple[type, ...]] = {
    MessageRole.SYSTEM: (),
    MessageRole.USER: (ToolResult,),
    MessageRole.ASSISTANT: (ToolCall,),
}


class Message(BaseModel):
    """One chat message: a role and a list of content items.

    Items are texts, content-part mappings (e.g. {"type": "text", "text": ...}), tool calls
    (assistant messages) or tool results (user messages).
    """

    role: MessageRole
    contents: list[Any] = Field(default_factory=list)

    @field_validator("contents", mode="before")
    @classmethod
    def _contents_as_list(cls, value: Any) -> Any:
        if isinstance(value, str):
            return [value]
        if isinstance(value, (list, tuple)):
            return list(value)
        raise ValueError(f"Message content must be a text or a list of items, got {type(value).__name__}")

    @model_validator(mode="after")
    def _check_items(self) -> "Message":
        allowed = (str, dict) + _ROLE_ITEMS[self.role]
        for item in self.contents:
            if not isinstance(item, allowed):
                raise ValueError(
                    f"A {self.role.value} message cannot hold an item of type {type(item).__name__}"
                )
        return self

    @classmethod
    def system(cls, content: str | list[Any]) -> "Message":
        return cls(role=MessageRole.SYSTEM, contents=content)

    @classmethod
    def user(cls, content: str | list[Any]) -> "Message":
        return cls(role=MessageRole.USER, contents=content)

    @classmethod
    def assistant(cls, content: str | list[Any]) -> "Message":
        return cls(role=MessageRole.ASSISTANT, contents=content)


class TokenUsage(BaseModel):
    """Tokens that one model call consumed."""

    input_tokens: int = Field(default=0, ge=0)
    output_tokens: int = Field(default=0, ge=0)


class LMOutput(BaseModel):
    """What one model call produced: its text, its tool calls and its token usage."""

    response: str = ""
    tool_calls: list[ToolCall] = Field(default_factory=list)
    token_usage: TokenUsage | None = None
