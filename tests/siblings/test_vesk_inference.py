import asyncio
import json

import openai
import pytest
from langchain_core.tools import tool
from pydantic import ValidationError

from vesk_core.event import EventEmitter
from vesk_core.event.handler import StreamEventHandler
from vesk_core.utils.retry import RetryConfig
from vesk_inference.builder import build_lm_invoker
from vesk_inference.lm_invoker import OpenAILMInvoker, UnsupportedLMInvoker
from vesk_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vesk_inference.lm_invoker.openai_lm_invoker import to_openai_messages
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
from vesk_inference.testing import ScriptedLMInvoker


@tool
def get_weather(city: str, unit: str = "celsius") -> str:
    """Get the current weather of a city."""
    return f"sunny in {city}"


async def _stream_values(handler: StreamEventHandler) -> list:
    return [json.loads(text)["value"] async for text in handler.stream()]


# ---------------------------------------------------------------- model ids


@pytest.mark.parametrize(
    "text, provider, name, path",
    [
        ("openai/gpt-4o", ModelProvider.OPENAI, "gpt-4o", None),
        ("anthropic/claude-3-5-sonnet", ModelProvider.ANTHROPIC, "claude-3-5-sonnet", None),
        ("google/gemini-2.0-flash", ModelProvider.GOOGLE, "gemini-2.0-flash", None),
        ("openai/ft:gpt-4o:org/x", ModelProvider.OPENAI, "ft:gpt-4o:org/x", None),
        (
            "openai-compatible/http://127.0.0.1:8000/v1:llama3:8b",
            ModelProvider.OPENAI_COMPATIBLE,
            "llama3:8b",
            "http://127.0.0.1:8000/v1",
        ),
        (
            "openai-compatible/https://api.deepinfra.com/v1/openai:meta-llama/Llama-3-70b",
            ModelProvider.OPENAI_COMPATIBLE,
            "meta-llama/Llama-3-70b",
            "https://api.deepinfra.com/v1/openai",
        ),
        ("openai-compatible/http://host:8b", ModelProvider.OPENAI_COMPATIBLE, "8b", "http://host"),
        ("openai-compatible/http://[::1]:9000:m", ModelProvider.OPENAI_COMPATIBLE, "m", "http://[::1]:9000"),
        (
            "azure-openai/https://res.openai.azure.com:gpt-4o-deploy",
            ModelProvider.AZURE_OPENAI,
            "gpt-4o-deploy",
            "https://res.openai.azure.com",
        ),
    ],
)
def test_model_id_from_string_reads_each_form_and_writes_it_back(text, provider, name, path):
    model_id = ModelId.from_string(text)
    assert (model_id.provider, model_id.name, model_id.path) == (provider, name, path)
    assert str(model_id) == text
    assert ModelId.from_string(str(model_id)) == model_id


@pytest.mark.parametrize(
    "text",
    [
        "",
        "gpt-4o",
        "openai/",
        "openai/   ",
        "unknown/model",
        "OpenAI/gpt-4o",
        "openai-compatible/gpt-4o",
        "openai-compatible/http://127.0.0.1:8000/v1",
        "openai-compatible/http://127.0.0.1:8000",
        "openai-compatible/localhost:8000/v1:model",
        "openai-compatible/http://host/v1:",
        "azure-openai/my-deployment",
    ],
)
def test_model_id_from_string_rejects_unreadable_text(text):
    with pytest.raises(ValueError):
        ModelId.from_string(text)


def test_model_id_from_named_values():
    model_id = ModelId(provider=ModelProvider.OPENAI_COMPATIBLE, name="m", path="http://h/v1")
    assert (model_id.provider, model_id.name, model_id.path) == (ModelProvider.OPENAI_COMPATIBLE, "m", "http://h/v1")
    assert ModelId(provider="openai", name="gpt-4o").provider is ModelProvider.OPENAI
    with pytest.raises(ValidationError):
        ModelId(provider=ModelProvider.OPENAI, name="")


def test_model_id_from_string_refuses_non_text():
    with pytest.raises(TypeError):
        ModelId.from_string(3)


def test_provider_members_compare_equal_to_their_text():
    assert ModelProvider.OPENAI == "openai"
    assert ModelProvider.OPENAI_COMPATIBLE == "openai-compatible"
    assert {p.value for p in ModelProvider} >= {"openai", "openai-compatible", "azure-openai", "anthropic"}


# ---------------------------------------------------------------- messages and prompts


def test_message_factories_record_role_and_contents():
    call = ToolCall(id="c1", name="get_weather", args={"city": "Paris"})
    result = ToolResult(id="c1", output={"temp": 20})
    assert Message.system("be brief") == Message(role=MessageRole.SYSTEM, contents=["be brief"])
    assert Message.user([result]).contents == [result]
    assert Message.assistant([call]).contents[0] is call
    parts = [{"type": "text", "text": "hi"}, {"type": "image_url", "image_url": {"url": "data:,"}}]
    assert Message.user(parts).contents == parts


@pytest.mark.parametrize(
    "factory, content",
    [
        (Message.user, [ToolCall(id="c", name="t", args={})]),
        (Message.system, [ToolResult(id="c", output="o")]),
        (Message.assistant, [ToolResult(id="c", output="o")]),
        (Message.user, [3]),
        (Message.user, None),
    ],
)
def test_message_rejects_items_its_role_cannot_hold(factory, content):
    with pytest.raises(ValidationError):
        factory(content)


def test_prompt_pairs_and_text_become_messages():
    call = ToolCall(id="call_search_0", name="search", args={"query": "x"})
    prompt = [
        (MessageRole.SYSTEM, ["instruction"]),
        (MessageRole.USER, ["question"]),
        (MessageRole.ASSISTANT, [call]),
        ("user", [ToolResult(id="call_search_0", output=42)]),
    ]
    messages = BaseLMInvoker.to_messages(prompt=prompt)
    assert [m.role for m in messages] == [MessageRole.SYSTEM, MessageRole.USER, MessageRole.ASSISTANT, MessageRole.USER]
    assert messages[2].contents == [call]
    assert BaseLMInvoker.to_messages(prompt="hello") == [Message.user("hello")]


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"prompt": "p", "messages": [Message.user("m")]},
        {"messages": ["not a message"]},
        {"messages": "text"},
        {"prompt": [("user",)]},
        {"prompt": 3},
    ],
)
def test_invalid_prompt_forms_are_refused(kwargs):
    with pytest.raises(TypeError):
        BaseLMInvoker.to_messages(**kwargs)


def test_unknown_prompt_role_is_refused():
    with pytest.raises(ValueError):
        BaseLMInvoker.to_messages(prompt=[("robot", ["x"])])


def test_conversation_becomes_openai_messages():
    call = ToolCall(id="c1", name="get_weather", args={"city": "Paris"})
    messages = [
        Message.system("sys"),
        Message.user("q"),
        Message.assistant([call]),
        Message.user([ToolResult(id="c1", output={"temp": 20})]),
        Message.user([ToolResult(id="c2", output="plain")]),
        Message.assistant("done"),
        Message.user(["a", {"type": "image_url", "image_url": {"url": "data:,"}}]),
        Message.user(["two", "lines"]),
    ]
    assert to_openai_messages(messages) == [
        {"role": "system", "content": "sys"},
        {"role": "user", "content": "q"},
        {
            "role": "assistant",
            "content": None,
            "tool_calls": [
                {"id": "c1", "type": "function", "function": {"name": "get_weather", "arguments": '{"city": "Paris"}'}}
            ],
        },
        {"role": "tool", "tool_call_id": "c1", "content": '{"temp": 20}'},
        {"role": "tool", "tool_call_id": "c2", "content": "plain"},
        {"role": "assistant", "content": "done"},
        {"role": "user", "content": [{"type": "text", "text": "a"}, {"type": "image_url", "image_url": {"url": "data:,"}}]},
        {"role": "user", "content": "two\nlines"},
    ]


# ---------------------------------------------------------------- builder


def test_builder_makes_an_openai_invoker_with_the_invoker_settings():
    retry = RetryConfig(max_retries=5, timeout=240.0)
    invoker = build_lm_invoker(
        model_id="openai/gpt-4o",
        credentials="sk-test",
        config={
            "default_hyperparameters": {"temperature": 0.2},
            "retry_config": retry,
            "tools": [get_weather],
            "output_analytics": True,
            "name": "agent config field that is no invoker setting",
        },
    )
    assert isinstance(invoker, OpenAILMInvoker) and isinstance(invoker, BaseLMInvoker)
    assert invoker.model_provider == "openai" and invoker.model_name == "gpt-4o"
    assert invoker.retry_config is retry
    assert invoker.default_hyperparameters == {"temperature": 0.2}
    assert invoker.tools == [get_weather]
    assert "sk-test" not in repr(invoker) and "sk-test" not in repr(vars(invoker).get("api_key"))


def test_builder_takes_a_model_id_record_and_a_retry_mapping():
    model_id = ModelId(provider=ModelProvider.OPENAI_COMPATIBLE, name="m", path="http://127.0.0.1:1/v1")
    invoker = build_lm_invoker(model_id=model_id, credentials=None, config={"retry_config": {"max_retries": 0}})
    assert invoker.model_id is model_id
    assert invoker.retry_config == RetryConfig(max_retries=0)


@pytest.mark.parametrize(
    "credentials",
    [
        "sk-file",
        '{"api_key": "sk-file"}',
        '"sk-file"',
    ],
)
def test_credentials_file_holds_the_key(tmp_path, credentials):
    path = tmp_path / "key.txt"
    path.write_text(credentials + "\n")
    invoker = build_lm_invoker(model_id="openai/gpt-4o", credentials=str(path), config={})
    assert invoker._api_key == "sk-file"


@pytest.mark.parametrize(
    "credentials, error",
    [
        ({"api_key": "k", "password": "p"}, ValueError),
        (42, TypeError),
    ],
)
def test_bad_credentials_are_refused(credentials, error):
    with pytest.raises(error):
        build_lm_invoker(model_id="openai/gpt-4o", credentials=credentials, config={})


@pytest.mark.parametrize(
    "model_id, config, error",
    [
        ("not-a-model-id", {}, ValueError),
        ("openai/gpt-4o", {"retry_config": {"max_retries": -1}}, ValueError),
        ("openai/gpt-4o", {"retry_config": "often"}, TypeError),
        ("openai/gpt-4o", {"default_hyperparameters": ["t"]}, TypeError),
        ("openai/gpt-4o", ["not", "a", "dict"], TypeError),
        (42, {}, TypeError),
    ],
)
def test_builder_reports_failures_by_raising(model_id, config, error):
    with pytest.raises(error):
        build_lm_invoker(model_id=model_id, credentials=None, config=config)


async def test_non_openai_protocol_provider_is_built_but_cannot_be_called():
    invoker = build_lm_invoker(model_id="anthropic/claude-3-5-sonnet", credentials="k", config={"tools": [get_weather]})
    assert isinstance(invoker, UnsupportedLMInvoker)
    assert invoker.model_provider == "anthropic" and invoker.tools == [get_weather]
    with pytest.raises(NotImplementedError, match="anthropic"):
        await invoker.invoke(messages=[Message.user("hi")])


# ---------------------------------------------------------------- scripted invoker


async def test_scripted_invoker_answers_in_order_and_records_calls():
    output = LMOutput(response="", tool_calls=[ToolCall(id="c", name="get_weather", args={"city": "X"})])
    invoker = ScriptedLMInvoker(responses=[output, "final text", 7])
    invoker.set_tools([get_weather])
    prompt = [(MessageRole.USER, ["q"])]

    assert await invoker.invoke(prompt=prompt) is output
    assert await invoker.invoke(messages=[Message.user("again")], event_emitter=None) == "final text"
    assert await invoker.invoke(prompt="third") == 7

    assert isinstance(invoker, BaseLMInvoker) and invoker.model_provider == "openai"
    first, second, third = invoker.calls
    assert first.prompt is prompt and first.messages == [Message.user("q")] and first.tools == [get_weather]
    assert second.messages == [Message.user("again")] and second.prompt is None
    assert third.messages == [Message.user("third")]


@pytest.mark.parametrize("chunk_size, pieces", [(None, ["Hello world"]), (4, ["Hell", "o wo", "rld"])])
async def test_scripted_invoker_emits_its_text(chunk_size, pieces):
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])
    invoker = ScriptedLMInvoker(responses=[LMOutput(response="Hello world"), LMOutput(response="")], chunk_size=chunk_size)
    await invoker.invoke(prompt="q", event_emitter=emitter)
    await invoker.invoke(prompt="q", event_emitter=emitter)
    await emitter.close()
    assert await _stream_values(handler) == pieces


async def test_scripted_invoker_raises_scripted_errors_and_when_exhausted():
    invoker = ScriptedLMInvoker(responses=[RuntimeError("model down")], model_id="openai-compatible/http://h/v1:m")
    assert invoker.model_provider == ModelProvider.OPENAI_COMPATIBLE
    with pytest.raises(RuntimeError, match="model down"):
        await invoker.invoke(prompt="q")
    with pytest.raises(AssertionError, match="no response left"):
        await invoker.invoke(prompt="q")
    assert len(invoker.calls) == 2


# ---------------------------------------------------------------- OpenAI-compatible invoker on loopback


def _compatible_invoker(server, credentials="sk-test", **config) -> OpenAILMInvoker:
    config.setdefault("retry_config", RetryConfig(max_retries=0, timeout=10))
    return build_lm_invoker(
        model_id=f"openai-compatible/{server.url}/v1:scripted-model", credentials=credentials, config=config
    )


async def test_tool_call_then_answer_without_streaming(openai_server):
    openai_server.script(
        openai_server.Reply(tool_calls=[{"id": "call_1", "name": "get_weather", "arguments": ['{"city": "Paris"}']}], usage=(11, 4)),
        openai_server.Reply(content=["It is ", "sunny."], usage=(20, 5)),
    )
    invoker = _compatible_invoker(openai_server, default_hyperparameters={"temperature": 0.1}, tools=[get_weather])
    conversation = [Message.system("Be brief."), Message.user("Weather in Paris?")]

    first = await invoker.invoke(messages=conversation)
    assert first.tool_calls == [ToolCall(id="call_1", name="get_weather", args={"city": "Paris"})]
    assert first.response == ""
    assert first.token_usage == TokenUsage(input_tokens=11, output_tokens=4)

    conversation += [Message.assistant(first.tool_calls), Message.user([ToolResult(id="call_1", output="sunny")])]
    second = await invoker.invoke(messages=conversation)
    assert second == LMOutput(response="It is sunny.", tool_calls=[], token_usage=TokenUsage(input_tokens=20, output_tokens=5))

    request = openai_server.requests[0]
    assert request.path == "/v1/chat/completions"
    assert request.headers["authorization"] == "Bearer sk-test"
    assert request.body["model"] == "scripted-model"
    assert request.body["temperature"] == 0.1
    assert "stream" not in request.body
    (tool_spec,) = request.body["tools"]
    assert tool_spec["type"] == "function" and tool_spec["function"]["name"] == "get_weather"
    assert set(tool_spec["function"]["parameters"]["properties"]) == {"city", "unit"}
    assert openai_server.requests[1].body["messages"][2:] == [
        {
            "role": "assistant",
            "content": None,
            "tool_calls": [
                {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": '{"city": "Paris"}'}}
            ],
        },
        {"role": "tool", "tool_call_id": "call_1", "content": "sunny"},
    ]


async def test_streamed_answer_is_emitted_piece_by_piece(openai_server):
    openai_server.script(openai_server.Reply(content=["Hel", "lo ", "there"], usage=(9, 3)))
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])
    invoker = _compatible_invoker(openai_server)

    output = await invoker.invoke(prompt=[(MessageRole.USER, ["hi"])], event_emitter=emitter)
    await emitter.close()

    assert output == LMOutput(response="Hello there", token_usage=TokenUsage(input_tokens=9, output_tokens=3))
    assert await _stream_values(handler) == ["Hel", "lo ", "there"]
    body = openai_server.requests[0].body
    assert body["stream"] is True and body["stream_options"] == {"include_usage": True}
    assert body["messages"] == [{"role": "user", "content": "hi"}]


async def test_streamed_tool_calls_are_assembled_from_fragments(openai_server):
    openai_server.script(
        openai_server.Reply(
            content=["Checking."],
            tool_calls=[
                {"id": "call_a", "name": "get_weather", "arguments": ['{"ci', 'ty": "Ro', 'me"}']},
                {"id": "call_b", "name": "get_weather", "arguments": ['{"city": "Oslo", ', '"unit": "kelvin"}']},
            ],
        )
    )
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])
    output = await _compatible_invoker(openai_server, tools=[get_weather]).invoke(prompt="q", event_emitter=emitter)
    await emitter.close()
    assert output.tool_calls == [
        ToolCall(id="call_a", name="get_weather", args={"city": "Rome"}),
        ToolCall(id="call_b", name="get_weather", args={"city": "Oslo", "unit": "kelvin"}),
    ]
    assert output.response == "Checking."
    assert await _stream_values(handler) == ["Checking."]


@pytest.mark.parametrize("stream", [False, True])
async def test_tool_arguments_that_are_no_json_object_fail_clearly(openai_server, stream):
    openai_server.script(openai_server.Reply(tool_calls=[{"id": "c", "name": "get_weather", "arguments": ["[1, 2]"]}]))
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")]) if stream else None
    with pytest.raises(ValueError, match="get_weather"):
        await _compatible_invoker(openai_server).invoke(prompt="q", event_emitter=emitter)


async def test_missing_tool_call_id_gets_one(openai_server):
    openai_server.script(openai_server.Reply(tool_calls=[{"id": None, "name": "get_weather", "arguments": ['{"city": "Lima"}']}]))
    output = await _compatible_invoker(openai_server).invoke(prompt="q")
    assert output.tool_calls[0].id.startswith("call_")


async def test_compatible_endpoint_never_receives_the_openai_key(openai_server, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-secret-openai-key")
    openai_server.script(openai_server.Reply(content=["ok"]))
    output = await _compatible_invoker(openai_server, credentials=None).invoke(prompt="q")
    assert output.response == "ok"
    assert "authorization" not in openai_server.requests[0].headers


async def test_azure_openai_speaks_the_deployment_route(openai_server):
    openai_server.script(openai_server.Reply(content=["from azure"]))
    invoker = build_lm_invoker(
        model_id=f"azure-openai/{openai_server.url}:my-deployment",
        credentials={"api_key": "azure-key", "api_version": "2024-06-01"},
        config={"retry_config": RetryConfig(max_retries=0, timeout=10)},
    )
    assert (await invoker.invoke(prompt="q")).response == "from azure"
    request = openai_server.requests[0]
    assert request.path == "/openai/deployments/my-deployment/chat/completions"
    assert request.query == {"api-version": "2024-06-01"}
    assert request.headers["api-key"] == "azure-key"


async def test_endpoint_errors_reach_the_caller(openai_server):
    openai_server.script(openai_server.Reply(status=400))
    with pytest.raises(openai.BadRequestError):
        await _compatible_invoker(openai_server).invoke(prompt="q")


def test_one_invoker_serves_several_event_loops(openai_server):
    openai_server.script(openai_server.Reply(content=["one"]), openai_server.Reply(content=["two"]))
    invoker = _compatible_invoker(openai_server)
    assert asyncio.run(invoker.invoke(prompt="q")).response == "one"
    assert asyncio.run(invoker.invoke(prompt="q")).response == "two"
