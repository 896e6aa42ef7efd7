"""Conversion between LangChain chat messages and vesk_inference messages, both ways, on real messages."""

import inspect

import pytest
from langchain_core.messages import AIMessage, AIMessageChunk, ChatMessage, HumanMessage, SystemMessage, ToolMessage
from vesk_inference.schema import LMOutput, Message, MessageRole, TokenUsage, ToolCall, ToolResult

from vesk_agents.utils.langgraph import converter
from vesk_agents.utils.langgraph.converter import (
    convert_langchain_messages_to_vesk_messages,
    convert_langchain_tool_call_to_vesk_tool_call,
    convert_lm_output_to_langchain_message,
    convert_vesk_tool_call_to_langchain_tool_call,
)


def roles_and_contents(messages):
    return [(m.role, m.contents) for m in messages]


def test_module_and_function_texts():
    assert converter.__doc__ == "Bridge utilities for converting between LangChain and LM Invoker formats."
    docs = {
        convert_langchain_messages_to_vesk_messages: "Convert LangChain messages to vesk-inference Message format.",
        convert_lm_output_to_langchain_message: "Convert LM Invoker output to LangChain AIMessage.",
        convert_langchain_tool_call_to_vesk_tool_call: "Convert LangChain tool call to vesk ToolCall.",
        convert_vesk_tool_call_to_langchain_tool_call: "Convert vesk ToolCall to LangChain ToolCall format.",
    }
    for function, doc in docs.items():
        assert function.__doc__.splitlines()[0] == doc
        assert function.__module__ == "vesk_agents.utils.langgraph.converter"
    assert list(inspect.signature(convert_langchain_messages_to_vesk_messages).parameters) == ["messages", "instruction"]
    assert list(inspect.signature(convert_lm_output_to_langchain_message).parameters) == ["response"]
    assert list(inspect.signature(convert_langchain_tool_call_to_vesk_tool_call).parameters) == ["lc_tool_call"]
    assert list(inspect.signature(convert_vesk_tool_call_to_langchain_tool_call).parameters) == ["vesk_tool_call"]
    assert all(p.default is inspect.Parameter.empty
               for p in inspect.signature(convert_langchain_messages_to_vesk_messages).parameters.values())


# ---------------------------------------------------------------- chat messages to inference messages


def test_a_whole_conversation():
    messages = [
        SystemMessage(content="Be brief."),
        HumanMessage(content="Weather in Oslo?"),
        AIMessage(content="Let me check.", tool_calls=[
            {"id": "call_1", "name": "weather", "args": {"city": "Oslo"}},
            {"id": "call_2", "name": "time", "args": {}},
        ]),
        ToolMessage(content="5 degrees", tool_call_id="call_1"),
        ToolMessage(content=[{"type": "text", "text": "12:00"}], tool_call_id="call_2"),
        AIMessage(content="5 degrees at noon."),
    ]
    out = convert_langchain_messages_to_vesk_messages(messages, "Be brief.")
    assert all(isinstance(m, Message) for m in out)
    assert roles_and_contents(out) == [
        (MessageRole.SYSTEM, ["Be brief."]),
        (MessageRole.USER, ["Weather in Oslo?"]),
        (MessageRole.ASSISTANT, [ToolCall(id="call_1", name="weather", args={"city": "Oslo"}),
                                 ToolCall(id="call_2", name="time", args={})]),
        (MessageRole.USER, [ToolResult(id="call_1", output="5 degrees")]),
        (MessageRole.USER, [ToolResult(id="call_2", output=[{"type": "text", "text": "12:00"}])]),
        (MessageRole.ASSISTANT, ["5 degrees at noon."]),
    ]


@pytest.mark.parametrize(
    "messages, instruction, expected",
    [
        ([], "Rules", [(MessageRole.SYSTEM, ["Rules"])]),
        ([], "", []),
        ([SystemMessage(content="I"), HumanMessage(content="H")], "I",
         [(MessageRole.SYSTEM, ["I"]), (MessageRole.USER, ["H"])]),
        ([SystemMessage(content="B")], "A", [(MessageRole.SYSTEM, ["A"]), (MessageRole.SYSTEM, ["B"])]),
        ([SystemMessage(content="B")], "", [(MessageRole.SYSTEM, ["B"])]),
        ([SystemMessage(content="I"), HumanMessage(content="H"), SystemMessage(content="I")], "I",
         [(MessageRole.SYSTEM, ["I"]), (MessageRole.USER, ["H"])]),
        ([SystemMessage(content=[{"type": "text", "text": "I"}])], "I",
         [(MessageRole.SYSTEM, ["I"]), (MessageRole.SYSTEM, [{"type": "text", "text": "I"}])]),
        ([SystemMessage(content="")], "", [(MessageRole.SYSTEM, [""])]),
    ],
)
def test_the_instruction_and_system_messages(messages, instruction, expected):
    assert roles_and_contents(convert_langchain_messages_to_vesk_messages(messages, instruction)) == expected


def test_an_ai_message_with_tool_calls_keeps_only_the_calls():
    message = AIMessage(content="thinking aloud", tool_calls=[{"id": "k", "name": "n", "args": {"a": 1}}])
    (out,) = convert_langchain_messages_to_vesk_messages([message], "")
    assert out.role is MessageRole.ASSISTANT
    assert out.contents == [ToolCall(id="k", name="n", args={"a": 1})]


def test_an_ai_message_with_no_tool_calls_keeps_its_content():
    parts = [{"type": "text", "text": "answer"}]
    (out,) = convert_langchain_messages_to_vesk_messages([AIMessage(content=parts, tool_calls=[])], "")
    assert (out.role, out.contents) == (MessageRole.ASSISTANT, parts)


def test_subclasses_count_as_their_base():
    (out,) = convert_langchain_messages_to_vesk_messages([AIMessageChunk(content="partial")], "")
    assert (out.role, out.contents) == (MessageRole.ASSISTANT, ["partial"])


def test_other_message_kinds_are_skipped():
    messages = [HumanMessage(content="a"), ChatMessage(role="critic", content="x"), "not a message",
                HumanMessage(content="b")]
    out = convert_langchain_messages_to_vesk_messages(messages, "")
    assert roles_and_contents(out) == [(MessageRole.USER, ["a"]), (MessageRole.USER, ["b"])]


def test_any_iterable_of_messages():
    out = convert_langchain_messages_to_vesk_messages((m for m in [HumanMessage(content="q")]), "I")
    assert roles_and_contents(out) == [(MessageRole.SYSTEM, ["I"]), (MessageRole.USER, ["q"])]


def test_what_the_inference_schema_rejects_propagates():
    class Odd(HumanMessage):
        pass

    message = Odd(content="x")
    object.__setattr__(message, "content", 42)
    with pytest.raises(ValueError):
        convert_langchain_messages_to_vesk_messages([message], "")


# ---------------------------------------------------------------- inference output to a chat message


def test_output_with_tool_calls_and_usage():
    output = LMOutput(
        response="",
        tool_calls=[ToolCall(id="c1", name="search", args={"q": "x"}), ToolCall(id="c2", name="calc", args={})],
        token_usage=TokenUsage(input_tokens=10, output_tokens=5),
    )
    message = convert_lm_output_to_langchain_message(output)
    assert type(message) is AIMessage
    assert message.content == ""
    assert message.tool_calls == [
        {"name": "search", "args": {"q": "x"}, "id": "c1", "type": "tool_call"},
        {"name": "calc", "args": {}, "id": "c2", "type": "tool_call"},
    ]
    assert message.usage_metadata == {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15}
    assert message.response_metadata == {}


def test_output_with_neither_calls_nor_usage_is_a_final_answer():
    message = convert_lm_output_to_langchain_message(LMOutput(response="Done."))
    assert (message.content, message.tool_calls, message.usage_metadata) == ("Done.", [], None)
    assert message.response_metadata == {"finish_reason": "stop"}


def test_usage_total_is_computed_here():
    class Usage(TokenUsage):
        total_tokens: int = 999

    output = LMOutput(response="ok", token_usage=Usage(input_tokens=2, output_tokens=3))
    assert convert_lm_output_to_langchain_message(output).usage_metadata["total_tokens"] == 5


@pytest.mark.parametrize("response, content", [("plain text", "plain text"), (123, "123"), (None, "None")])
def test_anything_but_an_lm_output_becomes_its_text(response, content):
    message = convert_lm_output_to_langchain_message(response)
    assert (message.content, message.tool_calls, message.usage_metadata) == (content, [], None)
    assert message.response_metadata == {"finish_reason": "stop"}


def test_response_metadata_is_fresh_on_every_call():
    first = convert_lm_output_to_langchain_message("a")
    second = convert_lm_output_to_langchain_message("b")
    assert first.response_metadata is not second.response_metadata


# ---------------------------------------------------------------- tool calls


def test_tool_call_round_trip():
    vesk = ToolCall(id="call_9", name="lookup", args={"k": [1, {"n": None}]})
    langchain = convert_vesk_tool_call_to_langchain_tool_call(vesk)
    assert type(langchain) is dict and list(langchain) == ["id", "name", "args"]
    assert langchain["args"] is vesk.args
    back = convert_langchain_tool_call_to_vesk_tool_call(langchain)
    assert isinstance(back, ToolCall) and back == vesk


def test_langchain_tool_call_extra_keys_are_ignored():
    call = {"id": "1", "name": "n", "args": {}, "type": "tool_call"}
    assert convert_langchain_tool_call_to_vesk_tool_call(call) == ToolCall(id="1", name="n", args={})


def test_a_langchain_tool_call_from_a_real_message():
    message = AIMessage(content="", tool_calls=[{"id": "c", "name": "n", "args": {"x": 1}}])
    assert convert_langchain_tool_call_to_vesk_tool_call(message.tool_calls[0]) == ToolCall(id="c", name="n",
                                                                                             args={"x": 1})


@pytest.mark.parametrize("missing", ["id", "name", "args"])
def test_a_langchain_tool_call_without_a_key(missing):
    call = {"id": "1", "name": "n", "args": {}}
    del call[missing]
    with pytest.raises(KeyError):
        convert_langchain_tool_call_to_vesk_tool_call(call)


def test_a_vesk_tool_call_without_an_attribute():
    class Partial:
        id = "1"
        name = "n"

    with pytest.raises(AttributeError):
        convert_vesk_tool_call_to_langchain_tool_call(Partial())
