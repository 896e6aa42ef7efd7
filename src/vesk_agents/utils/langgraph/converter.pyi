"""Bridge utilities for converting between LangChain and LM Invoker formats."""

import vesk_inference.schema
from collections.abc import Sequence
from langchain_core.messages.ai import AIMessage
from langchain_core.messages.base import BaseMessage
from langchain_core.messages.tool import ToolCall
from vesk_inference.schema import LMOutput, Message

def convert_langchain_messages_to_vesk_messages(messages: Sequence[BaseMessage], instruction: str) -> list[Message]:
    """Convert LangChain messages to vesk-inference Message format."""

def convert_lm_output_to_langchain_message(response: LMOutput | str) -> AIMessage:
    """Convert LM Invoker output to LangChain AIMessage."""

def convert_langchain_tool_call_to_vesk_tool_call(lc_tool_call: ToolCall) -> vesk_inference.schema.ToolCall:
    """Convert LangChain tool call to vesk ToolCall."""

def convert_vesk_tool_call_to_langchain_tool_call(vesk_tool_call: vesk_inference.schema.ToolCall) -> ToolCall:
    """Convert vesk ToolCall to LangChain ToolCall format."""
