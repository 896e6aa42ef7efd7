"""The scripted OpenAI server speaks chat completions as the OpenAI client reads them."""

import openai
import pytest

import harness as h


@pytest.fixture
def client(openai_server):
    return openai.OpenAI(base_url=openai_server.base_url, api_key="sk-test", max_retries=0)


def test_plain_answer_and_tool_call(openai_server, client):
    openai_server.script(h.tool_call("add", {"a": 1, "b": 2}), h.answer_from_tool("Sum: {result}"))
    first = client.chat.completions.create(model="gpt-4.1", messages=[{"role": "user", "content": "1+2?"}])
    call = first.choices[0].message.tool_calls[0]
    assert (call.function.name, call.function.arguments, first.choices[0].finish_reason) == (
        "add", '{"a": 1, "b": 2}', "tool_calls")
    second = client.chat.completions.create(
        model="gpt-4.1",
        messages=[
            {"role": "user", "content": "1+2?"},
            {"role": "assistant", "content": None, "tool_calls": [call.model_dump()]},
            {"role": "tool", "tool_call_id": call.id, "content": "3"},
        ],
        tools=[{"type": "function", "function": {"name": "add", "parameters": {"type": "object"}}}],
    )
    assert second.choices[0].message.content == "Sum: 3"
    assert second.usage.total_tokens == 18
    assert h.offered_tools(openai_server.requests[1]) == ["add"]


def test_stream_with_tool_call_text_and_usage(openai_server, client):
    openai_server.script(h.tool_call("add", {"a": 1}), h.answer("It is three.", chunks=["It is ", "three."]))
    chunks = list(client.chat.completions.create(model="m", messages=[], stream=True))
    deltas = [c.choices[0].delta.tool_calls for c in chunks if c.choices and c.choices[0].delta.tool_calls]
    assert deltas[0][0].function.name == "add"
    assert "".join(d[0].function.arguments for d in deltas) == '{"a": 1}'
    chunks = list(client.chat.completions.create(
        model="m", messages=[], stream=True, stream_options={"include_usage": True}))
    assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices) == "It is three."
    assert chunks[-1].usage.prompt_tokens == 11


def test_failures_and_an_exhausted_script(openai_server, client):
    openai_server.script(h.failure(400, "bad model"))
    with pytest.raises(openai.BadRequestError, match="bad model"):
        client.chat.completions.create(model="m", messages=[])
    with pytest.raises(openai.BadRequestError, match="no reply left"):
        client.chat.completions.create(model="m", messages=[])
    assert openai_server.exhausted == 1
