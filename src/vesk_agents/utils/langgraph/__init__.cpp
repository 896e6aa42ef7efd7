// The LangGraph utilities: message conversion for the inference package's
// invoker. Tool output management and the tool managers are imported by name
// where they are used, so importing the package loads only the converter.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.set("__doc__", py::str("LangGraph utilities of vesk_agents: conversion between LangChain and vesk_inference "
                             "messages."));
    py::list all;
    for (const char* name : {"convert_vesk_tool_call_to_langchain_tool_call",
                             "convert_langchain_tool_call_to_vesk_tool_call", "convert_lm_output_to_langchain_message",
                             "convert_langchain_messages_to_vesk_messages"}) {
        m.set(name, rt::import_from("vesk_agents.utils.langgraph.converter", name));
        all.append(py::str(name));
    }
    m.set("__all__", all);
}

}  // namespace

RT_PACKAGE("vesk_agents.utils.langgraph", body);
