"""Invoker for providers that this package cannot call."""

from typing import Any

from vesk_core.event import EventEmitter
from vesk_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vesk_inference.schema import LMOutput, Message


class UnsupportedLMInvoker(BaseLMInvoker):
    """Holds a model id of a provider without an OpenAI-protocol endpoint.

    It can be built (so the model id, provider and tools of an agent are known), but
    every call fails with NotImplementedError naming the provider.
    """

    def __init__(self, *args: Any, credentials: Any = None, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.credentials = credentials

    async def _invoke(self, messages: list[Message], event_emitter: EventEmitter | None) -> LMOutput:
        raise NotImplementedError(
            f"Cannot call model '{self.model_id}': the provider '{self.model_provider.value}' is not "
            "supported; only OpenAI-protocol providers (openai, openai-compatible, azure-openai) can be called"
        )
