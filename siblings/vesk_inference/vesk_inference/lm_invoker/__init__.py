"""Language-model invokers."""

from vesk_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vesk_inference.lm_invoker.openai_lm_invoker import OpenAILMInvoker
from vesk_inference.lm_invoker.unsupported_lm_invoker import UnsupportedLMInvoker

__all__ = ["BaseLMInvoker", "OpenAILMInvoker", "UnsupportedLMInvoker"]
