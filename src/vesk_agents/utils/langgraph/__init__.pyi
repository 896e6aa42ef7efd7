"""LangGraph utilities of vesk_agents: conversion between LangChain and vesk_inference messages."""

from vesk_agents.utils.langgraph.converter import (
    convert_langchain_messages_to_vesk_messages as convert_langchain_messages_to_vesk_messages,
    convert_langchain_tool_call_to_vesk_tool_call as convert_langchain_tool_call_to_vesk_tool_call,
    convert_lm_output_to_langchain_message as convert_lm_output_to_langchain_message,
    convert_vesk_tool_call_to_langchain_tool_call as convert_vesk_tool_call_to_langchain_tool_call,
)

__all__ = [
    'convert_vesk_tool_call_to_langchain_tool_call',
    'convert_langchain_tool_call_to_vesk_tool_call',
    'convert_lm_output_to_langchain_message',
    'convert_langchain_messages_to_vesk_messages',
]
