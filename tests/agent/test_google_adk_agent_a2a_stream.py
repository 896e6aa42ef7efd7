"""GoogleADKAgent's A2A status-item stream: the event handlers, the detection of
ADK credential requests and their authorisation URL, and whole ADK turns run by
a real Runner over the scripted ADK model."""

import asyncio
import contextlib
import logging
import types as pytypes
import uuid

import pytest
from a2a.server.agent_execution import RequestContext
from a2a.server.events.event_queue import EventQueue
from a2a.types import Message, MessageSendParams, Role, TaskArtifactUpdateEvent, TaskStatusUpdateEvent, TextPart
from a2a.types import Part as A2APart
from fastapi.openapi.models import APIKey, OAuth2, OAuthFlowAuthorizationCode, OAuthFlows
from google.adk.auth import AuthConfig, AuthCredential, AuthCredentialTypes, OAuth2Auth
from google.adk.events import Event
from google.adk.models import LlmResponse
from google.adk.sessions.in_memory_session_service import InMemorySessionService
from google.adk.tools import ToolContext
from google.genai import types

import scripted_adk_models as sam
from consumer_stops import stop_and_expect
from vesk_agents.a2a.server.google_adk_executor import GoogleADKExecutor
from vesk_agents.agent.google_adk_agent import DEFAULT_AUTH_URL, GoogleADKAgent

LOGGER = "vesk_agents.agent.google_adk_agent"
URL = "https://auth.example/authorize?state=xyz"
OTHER_URL = "https://login.example/start"


# ----------------------------------------------------------------- helpers


def add(a: int, b: int) -> int:
    """Add two numbers."""
    return a + b


def multiply(a: int, b: int) -> int:
    """Multiply two numbers."""
    return a * b


def working(content):
    return {"status": "working", "content": content}


def completed(content):
    return {"status": "completed", "content": content}


def failed(content):
    return {"status": "failed", "content": content}


def auth_required(url):
    return {"status": "auth_required", "content": {"message": "Authentication required to proceed.", "auth_url": url}}


def event(*parts, long_running=None, partial=None):
    """An ADK event of the model holding `parts` (texts become text parts)."""
    parts = [types.Part(text=p) if isinstance(p, str) else p for p in parts]
    return Event(
        author="stream_agent",
        content=types.Content(role="model", parts=parts),
        long_running_tool_ids=long_running,
        partial=partial,
    )


def credential_call(call_id="cred-1", args=None):
    """The function call through which ADK asks the client for credentials."""
    return types.Part(function_call=types.FunctionCall(name="adk_request_credential", id=call_id, args=args))


def auth_args(oauth2):
    """Credential-request arguments whose exchanged credential holds `oauth2`."""
    return {"function_call_id": "call-1", "auth_config": {"exchanged_auth_credential": {"oauth2": oauth2}}}


def function_response_event():
    return Event(
        author="stream_agent",
        content=types.Content(
            role="user",
            parts=[types.Part(function_response=types.FunctionResponse(name="add", id="c1", response={"r": 3}))],
        ),
    )


async def collect(stream):
    return [item async for item in stream]


@pytest.fixture(autouse=True)
def _no_scripts_left_behind():
    yield
    sam.clear_scripts()


@pytest.fixture
def make_agent():
    """make_agent(*tools, cls=GoogleADKAgent): an ADK agent on the scripted model."""

    def make(*tools, cls=GoogleADKAgent):
        return cls(name="stream_agent", instruction="Help the user.", model=sam.DEFAULT_MODEL, tools=list(tools))

    return make


@pytest.fixture
def agent(make_agent):
    return make_agent()


class RecordingAgent(GoogleADKAgent):
    """Records how each run leaves its run environment; `gate` (when set) holds
    the entry back until it is set, `leave_error` is raised when leaving."""

    gate = None
    leave_error = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.left_with = []

    @contextlib.asynccontextmanager
    async def _prepare_run_environment(self, query, **kwargs):
        if self.gate is not None:
            await self.gate.wait()
        async with super()._prepare_run_environment(query, **kwargs) as environment:
            try:
                yield environment
            except BaseException as error:
                self.left_with.append(type(error))
                raise
            self.left_with.append(None)
        if self.leave_error is not None:
            raise self.leave_error


# ----------------------------------------------------------------- credential requests

ADK_EVENT_CASES = {
    "long-running credential request": (lambda: event(credential_call("c1"), long_running={"c1"}), True),
    "request after another call": (
        lambda: event(sam.call("add", {"a": 1, "b": 2}, id="t1"), credential_call("c1"), long_running={"c1"}),
        True,
    ),
    "id not long-running": (lambda: event(credential_call("c1"), long_running={"other"}), False),
    "no long-running ids": (lambda: event(credential_call("c1")), False),
    "empty long-running ids": (lambda: event(credential_call("c1"), long_running=set()), False),
    "other function": (lambda: event(sam.call("add", id="c1"), long_running={"c1"}), False),
    "name differs in case": (
        lambda: event(
            types.Part(function_call=types.FunctionCall(name="ADK_REQUEST_CREDENTIAL", id="c1")), long_running={"c1"}
        ),
        False,
    ),
    "text only": (lambda: event("Hello", long_running={"c1"}), False),
    "no content": (lambda: Event(author="stream_agent"), False),
    "no parts": (lambda: Event(author="stream_agent", content=types.Content(role="model")), False),
    "empty parts": (lambda: Event(author="stream_agent", content=types.Content(role="model", parts=[])), False),
}


@pytest.mark.parametrize("make_event, expected", list(ADK_EVENT_CASES.values()), ids=list(ADK_EVENT_CASES))
def test_check_event_requires_auth(agent, make_event, expected):
    assert agent._check_event_requires_auth(make_event()) is expected


AUTH_URL_CASES = {
    "full path": (lambda: event(credential_call(args=auth_args({"auth_uri": URL}))), URL),
    "not long-running still read": (
        lambda: event(credential_call("c1", auth_args({"auth_uri": URL})), long_running={"other"}),
        URL,
    ),
    "no arguments": (lambda: event(credential_call(args=None)), DEFAULT_AUTH_URL),
    "no auth_config": (lambda: event(credential_call(args={"function_call_id": "c"})), DEFAULT_AUTH_URL),
    "auth_config not a dict": (lambda: event(credential_call(args={"auth_config": "oauth"})), DEFAULT_AUTH_URL),
    "no exchanged credential": (
        lambda: event(credential_call(args={"auth_config": {"raw_auth_credential": {"oauth2": {"auth_uri": URL}}}})),
        DEFAULT_AUTH_URL,
    ),
    "exchanged credential not a dict": (
        lambda: event(credential_call(args={"auth_config": {"exchanged_auth_credential": [URL]}})),
        DEFAULT_AUTH_URL,
    ),
    "oauth2 not a dict": (lambda: event(credential_call(args=auth_args(URL))), DEFAULT_AUTH_URL),
    "auth_uri missing": (lambda: event(credential_call(args=auth_args({"state": "s"}))), DEFAULT_AUTH_URL),
    "auth_uri empty": (lambda: event(credential_call(args=auth_args({"auth_uri": ""}))), DEFAULT_AUTH_URL),
    "second request has the URL": (
        lambda: event(
            credential_call("c1", auth_args({"auth_uri": ""})),
            credential_call("c2", auth_args({"auth_uri": OTHER_URL})),
        ),
        OTHER_URL,
    ),
    "first usable URL wins": (
        lambda: event(
            credential_call("c1", auth_args({"auth_uri": URL})),
            credential_call("c2", auth_args({"auth_uri": OTHER_URL})),
        ),
        URL,
    ),
    "other function with the same arguments": (
        lambda: event(types.Part(function_call=types.FunctionCall(name="login", args=auth_args({"auth_uri": URL})))),
        DEFAULT_AUTH_URL,
    ),
    "no content": (lambda: Event(author="stream_agent"), DEFAULT_AUTH_URL),
    "empty parts": (lambda: Event(author="stream_agent", content=types.Content(role="model", parts=[])), DEFAULT_AUTH_URL),
}


@pytest.mark.parametrize("make_event, expected", list(AUTH_URL_CASES.values()), ids=list(AUTH_URL_CASES))
def test_extract_auth_url_from_event(agent, make_event, expected):
    assert agent._extract_auth_url_from_event(make_event()) == expected


def test_default_auth_url_is_a_text():
    assert isinstance(DEFAULT_AUTH_URL, str) and DEFAULT_AUTH_URL


OAUTH2_RECORD = OAuth2Auth(auth_uri=URL)


@pytest.mark.parametrize(
    "credential, expected",
    [
        ({"oauth2": {"auth_uri": URL}}, URL),
        ({"oauth2": {"auth_uri": None}}, None),
        ({"oauth2": {}}, None),
        ({}, None),
        ({"oauth2": OAUTH2_RECORD}, None),  # record objects end the path
        (AuthCredential(auth_type=AuthCredentialTypes.OAUTH2, oauth2=OAUTH2_RECORD), None),
        (None, None),
        ("oauth2", None),
    ],
)
def test_get_oauth_uri_from_credential(agent, credential, expected):
    assert agent._get_oauth_uri_from_credential(credential) == expected


@pytest.mark.parametrize(
    "auth_config, expected",
    [
        ({"exchanged_auth_credential": {"oauth2": {"auth_uri": URL}}}, URL),
        ({"exchanged_auth_credential": None}, None),
        ({"raw_auth_credential": {"oauth2": {"auth_uri": URL}}}, None),
        (AuthConfig(auth_scheme=APIKey(**{"in": "header", "name": "X-Key"})), None),
        (None, None),
        ([("exchanged_auth_credential", {"oauth2": {"auth_uri": URL}})], None),
    ],
)
def test_get_auth_uri_from_config(agent, auth_config, expected):
    assert agent._get_auth_uri_from_config(auth_config) == expected


def test_auth_config_is_read_through_the_overridable_credential_probe(agent, monkeypatch):
    seen = []
    monkeypatch.setattr(agent, "_get_oauth_uri_from_credential", lambda credential: seen.append(credential) or "u")
    assert agent._get_auth_uri_from_config({"exchanged_auth_credential": {"k": 1}}) == "u"
    assert seen == [{"k": 1}]


def test_handle_auth_event(agent):
    item = agent._handle_auth_event(event(credential_call("c1", auth_args({"auth_uri": URL})), long_running={"c1"}))
    assert item == auth_required(URL)
    assert list(item) == ["status", "content"] and list(item["content"]) == ["message", "auth_url"]


# ----------------------------------------------------------------- event handlers


@pytest.mark.parametrize(
    "tool_calls, content",
    [
        ([{"name": "add", "args": {}}, {"name": "multiply", "args": None}], "Processing with tools: add, multiply"),
        ([{"name": "add"}], "Processing with tools: add"),
        ([], "Processing with tools: "),
        ([{"args": {"a": 1}}], "Processing with tools: "),
        ([{"name": "add"}, {}], "Processing with tools: add, "),
    ],
)
def test_handle_tool_calls_event_with_given_calls(agent, tool_calls, content):
    # The event's own calls are not looked at when the calls are given.
    item = agent._handle_tool_calls_event(event(sam.call("ignored")), tool_calls)
    assert item == working(content)
    assert list(item) == ["status", "content"]


def test_handle_tool_calls_event_extracts_the_calls_itself(agent):
    e = event("Let me compute.", sam.call("add", {"a": 1, "b": 2}), sam.call("multiply", {"a": 2, "b": 3}))
    assert agent._handle_tool_calls_event(e) == working("Processing with tools: add, multiply")


@pytest.mark.parametrize(
    "parts, content",
    [
        (["  The answer.  "], "The answer."),
        (["First.", "Second."], "First. Second."),
        (["   "], "Task completed successfully."),
        ([], "Task completed successfully."),
    ],
)
def test_handle_final_response_event(agent, parts, content):
    assert agent._handle_final_response_event(event(*parts)) == completed(content)


@pytest.mark.parametrize(
    "pending, parts, item, left",
    [
        (["A"], ["B"], working("A B"), []),
        ([], ["B"], working("B"), []),
        ([], ["B", "C"], working("B C"), []),
        (["A"], [], None, ["A"]),
        (["A"], ["   "], None, ["A"]),
    ],
)
def test_handle_text_content_event(agent, pending, parts, item, left):
    pending_text = list(pending)
    assert agent._handle_text_content_event(event(*parts), pending_text) == item
    assert pending_text == left


DISPATCH_CASES = {
    "credential request wins over another call": (
        lambda: event(sam.call("add", id="t1"), credential_call("c1", auth_args({"auth_uri": URL})), long_running={"c1"}),
        (auth_required(URL), True),
    ),
    "function calls": (
        lambda: event(sam.call("add", id="t1"), sam.call("multiply", id="t2")),
        (working("Processing with tools: add, multiply"), False),
    ),
    "function call that also reports itself final": (
        lambda: event(sam.call("add", id="t1"), long_running={"t1"}),
        (working("Processing with tools: add"), False),
    ),
    "credential call that is not long-running": (
        lambda: event(credential_call("c1", auth_args({"auth_uri": URL}))),
        (working("Processing with tools: adk_request_credential"), False),
    ),
    "final text": (lambda: event("The answer."), (completed("The answer."), True)),
    "final event without text": (lambda: event(), (completed("Task completed successfully."), True)),
    "partial text": (lambda: event("Hel", partial=True), (working("Hel"), False)),
    "function response": (function_response_event, (None, False)),
    "no is_final_response operation": (
        lambda: pytypes.SimpleNamespace(
            content=types.Content(role="model", parts=[types.Part(text="hi")]), long_running_tool_ids=None
        ),
        (working("hi"), False),
    ),
}


@pytest.mark.parametrize("make_event, expected", list(DISPATCH_CASES.values()), ids=list(DISPATCH_CASES))
def test_process_adk_event(agent, make_event, expected):
    assert agent._process_adk_event(make_event(), []) == expected


def test_process_adk_event_extracts_tool_calls_once(agent, monkeypatch):
    extract = agent._extract_tool_calls_from_event
    calls = []
    monkeypatch.setattr(agent, "_extract_tool_calls_from_event", lambda e: calls.append(e) or extract(e))
    e = event(sam.call("add", id="t1"))
    assert agent._process_adk_event(e, []) == (working("Processing with tools: add"), False)
    assert calls == [e]


# ----------------------------------------------------------------- whole turns


NO_RESPONSE = completed("No specific response was generated, but the task completed.")

TURN_CASES = {
    "final text": (["The answer."], [completed("The answer.")]),
    "tool call then answer": (
        [sam.call("add", {"a": 1, "b": 2}), "The sum is 3."],
        [working("Processing with tools: add"), completed("The sum is 3.")],
    ),
    "parallel tool calls": (
        [[sam.call("add", {"a": 1, "b": 2}), sam.call("multiply", {"a": 2, "b": 3})], "Done."],
        [working("Processing with tools: add, multiply"), completed("Done.")],
    ),
    "streamed text": ([sam.stream("Hel", "lo")], [working("Hel"), working("lo"), completed("Hello")]),
    "final response without text": (
        [LlmResponse(content=types.Content(role="model", parts=[types.Part(text="   ")]))],
        [completed("Task completed successfully.")],
    ),
    "no events": ([LlmResponse()], [NO_RESPONSE]),
    "only an empty partial event": (
        [LlmResponse(partial=True, content=types.Content(role="model", parts=[])), LlmResponse()],
        [NO_RESPONSE],
    ),
    "working items, then the events run out": (
        [LlmResponse(partial=True, content=types.Content(role="model", parts=[types.Part(text="part")])), LlmResponse()],
        [working("part")],
    ),
    "model fails after two working items": (
        [sam.call("add", {"a": 1, "b": 2}), sam.call("add", {"a": 3, "b": 4}), RuntimeError("model is down")],
        [
            working("Processing with tools: add"),
            working("Processing with tools: add"),
            failed("Error in A2A streaming: model is down"),
        ],
    ),
}


@pytest.mark.parametrize("script, expected", list(TURN_CASES.values()), ids=list(TURN_CASES))
async def test_turn_items(make_agent, script, expected):
    sam.use_script(script)
    agent = make_agent(add, multiply)
    items = await collect(agent.arun_a2a_stream("Compute, please.", configurable={"thread_id": "task-1"}))
    assert items == expected
    assert all(list(item) == ["status", "content"] for item in items)


async def test_stream_failure_is_logged_with_the_session_and_leaves_the_environment(make_agent, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    sam.use_script([RuntimeError("model is down")])
    agent = make_agent(cls=RecordingAgent)
    items = await collect(agent.arun_a2a_stream("Hi", configurable={"thread_id": "task-9"}))
    assert items == [failed("Error in A2A streaming: model is down")]
    records = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in records] == ["Error in A2A streaming: model is down (Session: task-9)"]
    assert records[0].exc_info is None
    assert agent.left_with == [None]


async def test_query_reaches_the_model_and_the_environment_is_left_after_the_final_item(make_agent):
    script = sam.use_script(["The answer."])
    agent = make_agent(cls=RecordingAgent)
    stream = agent.arun_a2a_stream("  What is it?  ")
    assert await stream.__anext__() == completed("The answer.")
    assert agent.left_with == []
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert agent.left_with == [None]
    assert script.user_texts() == ["  What is it?  "]


# ----------------------------------------------------------------- sessions


def sessions_of(agent, app_name="vesk_agents_app", user_id="default_user"):
    return [s.id for s in agent.session_service.list_sessions(app_name=app_name, user_id=user_id).sessions]


@pytest.mark.parametrize("configurable", [None, {}, {"context_id": "ctx-1"}])
async def test_without_thread_id_the_run_gets_a_fresh_session(agent, configurable):
    sam.use_script(["One.", "Two."])
    await collect(agent.arun_a2a_stream("Hi", configurable=configurable))
    await collect(agent.arun_a2a_stream("Hi", configurable=configurable))
    ids = sessions_of(agent)
    assert len(set(ids)) == 2
    assert all(str(uuid.UUID(i)) == i and uuid.UUID(i).version == 4 for i in ids)


async def test_thread_id_is_the_session_id_and_context_id_is_ignored(agent, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    sam.use_script(["Done."])
    items = await collect(agent.arun_a2a_stream("Hi", configurable={"thread_id": "task-1", "context_id": "ctx-1"}))
    assert items == [completed("Done.")]
    assert sessions_of(agent) == ["task-1"]
    assert any(
        m.startswith("Processing A2A query: 'Hi' with session task-1, user default_user, app vesk_agents_app")
        for m in caplog.messages
    )


async def test_user_id_and_app_name_keywords_name_the_session_owner(agent):
    sam.use_script(["Done."])
    items = await collect(
        agent.arun_a2a_stream(
            "Hi", configurable={"thread_id": "task-2"}, user_id="alice", app_name="travel", metadata={"x": 1}
        )
    )
    assert items == [completed("Done.")]
    assert sessions_of(agent, app_name="travel", user_id="alice") == ["task-2"]
    assert sessions_of(agent) == []


async def test_streams_of_one_agent_run_side_by_side(agent):
    sam.use_script([lambda request: "echo " + request.contents[-1].parts[0].text] * 2)
    one, two = await asyncio.gather(
        collect(agent.arun_a2a_stream("one", configurable={"thread_id": "t1"})),
        collect(agent.arun_a2a_stream("two", configurable={"thread_id": "t2"})),
    )
    assert (one, two) == ([completed("echo one")], [completed("echo two")])


# ----------------------------------------------------------------- authorisation in a turn


def oauth_with_url():
    return AuthConfig(
        auth_scheme=OAuth2(
            flows=OAuthFlows(
                authorizationCode=OAuthFlowAuthorizationCode(
                    authorizationUrl="https://auth.example/authorize", tokenUrl="https://auth.example/token", scopes={}
                )
            )
        ),
        raw_auth_credential=AuthCredential(auth_type=AuthCredentialTypes.OAUTH2, oauth2=OAuth2Auth(auth_uri=URL)),
    )


def api_key():
    return AuthConfig(auth_scheme=APIKey(**{"in": "header", "name": "X-Key"}))


@pytest.mark.parametrize("auth_config, url", [(oauth_with_url, URL), (api_key, DEFAULT_AUTH_URL)])
async def test_tool_asking_for_credentials_ends_the_stream(make_agent, auth_config, url):
    def sign_in(tool_context: ToolContext) -> dict:
        """Sign the user in to the calendar."""
        tool_context.request_credential(auth_config())
        return {"status": "pending"}

    # A single reply: a model call after the credential request would fail the script.
    script = sam.use_script([sam.call("sign_in", {})])
    agent = make_agent(sign_in)
    items = await collect(agent.arun_a2a_stream("Book a meeting", configurable={"thread_id": "task-3"}))
    assert items == [working("Processing with tools: sign_in"), auth_required(url)]
    assert len(script.requests) == 1


# ----------------------------------------------------------------- setup failures


async def test_agent_without_adk_agent_yields_one_setup_failure(agent, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    agent.adk_native_agent = None
    items = await collect(agent.arun_a2a_stream("Hi", configurable={"thread_id": "task-4"}))
    assert items == [failed("A2A stream setup error: ADK Native agent not initialized.")]
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["A2A stream setup error: ADK Native agent not initialized."]
    assert errors[0].exc_info is None


class UnavailableSessions(InMemorySessionService):
    def create_session(self, **kwargs):
        raise RuntimeError("session store offline")


async def test_other_error_while_entering_is_an_unexpected_setup_failure(agent):
    agent.session_service = UnavailableSessions()
    items = await collect(agent.arun_a2a_stream("Hi"))
    assert items == [failed("Unexpected error in A2A stream setup: session store offline")]


@pytest.mark.parametrize(
    "error, content",
    [
        (ValueError("session could not be saved"), "A2A stream setup error: session could not be saved"),
        (KeyError("lost"), "Unexpected error in A2A stream setup: 'lost'"),
    ],
)
async def test_error_while_leaving_follows_the_delivered_items(make_agent, error, content):
    sam.use_script(["The answer."])
    agent = make_agent(cls=RecordingAgent)
    agent.leave_error = error
    items = await collect(agent.arun_a2a_stream("Hi"))
    assert items == [completed("The answer."), failed(content)]


# ----------------------------------------------------------------- cancellation and closing


async def test_cancellation_while_waiting_for_an_event(make_agent, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    started = asyncio.Event()

    async def wait_for_approval() -> str:
        """Wait until a person approves."""
        started.set()
        await asyncio.Event().wait()
        return "approved"

    sam.use_script([sam.call("wait_for_approval", {}), "Approved."])
    agent = make_agent(wait_for_approval, cls=RecordingAgent)
    stream = agent.arun_a2a_stream("Go", configurable={"thread_id": "task-5"})
    assert await stream.__anext__() == working("Processing with tools: wait_for_approval")

    waiting = asyncio.create_task(stream.__anext__())
    await started.wait()
    waiting.cancel()
    # The cancellation passes on at once, after leaving the run environment,
    # as out of ADK's own Runner.run_async.
    with pytest.raises(asyncio.CancelledError):
        await waiting
    assert "A2A stream canceled for session task-5." in caplog.messages
    assert agent.left_with == [asyncio.CancelledError]
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert not [r for r in caplog.records if r.levelno == logging.ERROR]


@pytest.mark.parametrize("how", ["cancel", "timeout"])
async def test_a_consumer_that_stops_at_a_final_status_hears_the_cancellation(make_agent, how):
    started, finished = asyncio.Event(), []

    async def wait_for_approval() -> str:
        """Wait until a person approves."""
        started.set()
        try:
            await asyncio.Event().wait()
        finally:
            finished.append("wait_for_approval")
        return "approved"

    sam.use_script([sam.call("wait_for_approval", {}), "Approved."])
    agent = make_agent(wait_for_approval, cls=RecordingAgent)
    bound = []

    async def consume():
        async with asyncio.timeout(None) as timeout:
            bound.append(timeout)
            async for item in agent.arun_a2a_stream("Go"):
                if item["status"] in ("completed", "failed", "canceled", "auth_required"):
                    return item
        return None

    task = asyncio.create_task(consume())
    await started.wait()
    await stop_and_expect(task, how, bound)
    assert finished == ["wait_for_approval"]
    assert agent.left_with == [asyncio.CancelledError]


async def test_cancellation_while_entering_passes_unchanged(make_agent):
    agent = make_agent(cls=RecordingAgent)
    agent.gate = asyncio.Event()
    stream = agent.arun_a2a_stream("Hi")
    first = asyncio.create_task(stream.__anext__())
    await asyncio.sleep(0)
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    assert agent.left_with == []
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


async def test_closing_early_leaves_the_environment_and_yields_nothing_more(make_agent):
    script = sam.use_script([sam.call("add", {"a": 1, "b": 2}), "The sum is 3."])
    agent = make_agent(add, cls=RecordingAgent)
    stream = agent.arun_a2a_stream("Add")
    assert await stream.__anext__() == working("Processing with tools: add")
    await stream.aclose()
    assert agent.left_with == [GeneratorExit]
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert len(script.requests) == 1


# ----------------------------------------------------------------- served through the A2A executor


async def serve_once(agent, text):
    """The task updates of one A2A request that the ADK executor serves with `agent`."""
    message = Message(role=Role.user, parts=[A2APart(root=TextPart(text=text))], messageId="m-1")
    context = RequestContext(request=MessageSendParams(message=message), task_id="task-8", context_id="ctx-8")
    queue = EventQueue()
    await GoogleADKExecutor(agent).execute(context, queue)
    events = []
    while not queue.queue.empty():
        events.append(queue.queue.get_nowait())
    return events


def final_status(events):
    last = [e for e in events if isinstance(e, TaskStatusUpdateEvent)][-1]
    text = "".join(p.root.text for p in last.status.message.parts) if last.status.message else ""
    return last.status.state.value, text, last.final


async def test_served_turn_completes_in_the_task_session(make_agent):
    sam.use_script([sam.call("add", {"a": 1, "b": 2}), "The sum is 3."])
    agent = make_agent(add)
    events = await serve_once(agent, "Add 1 and 2")
    progress = [e.status.message.parts[0].root.text for e in events
                if isinstance(e, TaskStatusUpdateEvent) and e.status.message and not e.final]
    answers = [e.artifact.parts[0].root.text for e in events if isinstance(e, TaskArtifactUpdateEvent)]
    assert progress == ["Processing with tools: add"]
    assert answers == ["The sum is 3."]
    assert final_status(events)[::2] == ("completed", True)
    assert sessions_of(agent) == ["task-8"]


async def test_served_credential_request_asks_for_authorisation(make_agent):
    def sign_in(tool_context: ToolContext) -> dict:
        """Sign the user in to the calendar."""
        tool_context.request_credential(oauth_with_url())
        return {"status": "pending"}

    sam.use_script([sam.call("sign_in", {})])
    events = await serve_once(make_agent(sign_in), "Book a meeting")
    state, text, final = final_status(events)
    assert (state, final) == ("auth-required", True)
    assert text == "Authentication required to proceed. Visit " + URL
