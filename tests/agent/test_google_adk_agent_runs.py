"""GoogleADKAgent: the run environment, single runs (arun, run, _arun) and the event extractors,
on real ADK runners over the scripted ADK model with real tools."""

import asyncio
import contextlib
import pathlib
import re
import sys
from contextlib import asynccontextmanager

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
if str(_HERE) not in sys.path:
    sys.path.insert(0, str(_HERE))

import scripted_adk_models as sam  # noqa: E402
from adk_agent_support import (  # noqa: E402
    LOGGER,
    EventRunner,
    event,
    function_call,
    function_response,
    log_messages,
    make_agent,
    stored_session,
    text,
)
from google.adk import Runner  # noqa: E402
from google.adk.agents.invocation_context import InvocationContext, RunConfig  # noqa: E402
from google.adk.models import LlmResponse  # noqa: E402

from vesk_agents.agent import google_adk_agent as gaa  # noqa: E402

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
EARLY = "unknown_due_to_early_error"


@pytest.fixture(autouse=True)
def _fresh_scripts(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    sam.clear_scripts()
    yield
    sam.clear_scripts()


async def enter(agent, query="q", **overrides):
    async with agent._prepare_run_environment(query, **overrides) as provided:
        return provided


# ---------------------------------------------------------------- run environment


async def test_environment_without_overrides_gives_fresh_sessions_and_defaults():
    agent = make_agent()
    assert isinstance(agent._prepare_run_environment("q"), contextlib.AbstractAsyncContextManager)
    runner, first, user_id, content = await enter(agent, "  what is 1+2?  ")
    second = (await enter(agent))[1]
    assert UUID4.match(first) and UUID4.match(second) and first != second
    assert user_id == "default_user"
    assert isinstance(runner, Runner)
    assert runner.agent is agent.adk_native_agent
    assert runner.app_name == "vesk_agents_app"
    assert runner.session_service is agent.session_service
    assert content.role == "user"
    assert [p.text for p in content.parts] == ["  what is 1+2?  "]
    assert stored_session(agent, first) is not None and stored_session(agent, second) is not None


@pytest.mark.parametrize(
    "overrides, expected",
    [
        ({"session_id_override": "s1", "user_id_override": "u1", "app_name_override": "app1"}, ("s1", "u1", "app1")),
        ({"session_id_override": "s1", "user_id_override": "", "app_name_override": ""},
         ("s1", "default_user", "vesk_agents_app")),
        ({"session_id_override": "s1", "user_id_override": None, "app_name_override": "app1"},
         ("s1", "default_user", "app1")),
    ],
)
async def test_environment_uses_given_identifiers_and_defaults_for_empty_ones(overrides, expected):
    agent = make_agent()
    runner, session_id, user_id, _ = await enter(agent, **overrides)
    assert (session_id, user_id, runner.app_name) == expected
    assert stored_session(agent, session_id, user_id, runner.app_name) is not None


async def test_environment_treats_an_empty_session_id_as_absent():
    agent = make_agent()
    session_id = (await enter(agent, session_id_override=""))[1]
    assert UUID4.match(session_id)


async def test_environment_logs_the_prefix_query_and_identifiers(caplog):
    agent = make_agent()
    await enter(agent, " hi ", session_id_override="s", user_id_override="u", app_name_override="a",
                log_prefix="Testing")
    await enter(agent, "x", session_id_override="t")
    assert log_messages(caplog, "INFO")[-2:] == [
        "Testing query: ' hi ' with session s, user u, app a",
        "Processing query: 'x' with session t, user default_user, app vesk_agents_app",
    ]


@pytest.mark.parametrize("missing", [None, False, "absent"])
async def test_environment_refuses_an_agent_without_native_agent(missing):
    agent = make_agent()
    if missing == "absent":
        del agent.adk_native_agent
    else:
        agent.adk_native_agent = missing
    with pytest.raises(ValueError, match=r"^ADK Native agent not initialized\.$"):
        await enter(agent, session_id_override="s")
    assert stored_session(agent, "s") is None


async def test_environment_passes_errors_of_the_block_unchanged_and_keeps_the_session():
    agent = make_agent()
    error = LookupError("inside")
    with pytest.raises(LookupError) as caught:
        async with agent._prepare_run_environment("q", session_id_override="s"):
            raise error
    assert caught.value is error
    assert stored_session(agent, "s") is not None


async def test_environment_reuses_an_existing_session_so_history_is_kept():
    # ADK 0.5's create_session would replace the session and drop its events.
    agent = make_agent()
    script = sam.use_script(["first answer", "second answer"])
    await agent.arun("first question", session_id="conv")
    await agent.arun("second question", session_id="conv")
    assert script.user_texts(1) == ["first question", "second question"]
    assert len(stored_session(agent, "conv").events) == 4


async def test_environment_without_mcp_servers_keeps_the_native_agent(monkeypatch):
    agent = make_agent()
    native = agent.adk_native_agent
    monkeypatch.setattr(gaa, "GoogleADKMCPClient", None)  # building a client would fail
    runner = (await enter(agent))[0]
    assert agent.adk_native_agent is native and runner.agent is native


def weather_server():
    return {
        "weather": {
            "command": sys.executable,
            "args": [str(_HERE / "mcp_weather_server.py")],
            "transport": "stdio",
        }
    }


async def test_environment_with_mcp_servers_loads_their_tools_at_every_entry():
    agent = make_agent()
    agent.add_mcp_server(weather_server())
    natives = []
    for _ in range(2):
        runner = (await enter(agent))[0]
        natives.append(agent.adk_native_agent)
        assert runner.agent is agent.adk_native_agent
        names = {t.name for t in agent.adk_native_agent.tools}
        assert {"add", "get_forecast"} <= names
    assert natives[0] is not natives[1]


async def test_environment_failing_mcp_listing_raises_and_creates_no_session(caplog):
    agent = make_agent()
    agent.add_mcp_server({"broken": {"command": sys.executable, "args": ["-c", "raise SystemExit(3)"],
                                     "transport": "stdio"}})
    native = agent.adk_native_agent
    with pytest.raises(ValueError, match=r"^Failed to load tools from MCP servers: "):
        await enter(agent, session_id_override="s")
    assert stored_session(agent, "s") is None
    assert agent.adk_native_agent is native


async def test_invocation_context_holds_the_query_session_and_native_agent(caplog):
    agent = make_agent()
    context = await agent._create_invocation_context(" q ", "ctx-1")
    assert isinstance(context, InvocationContext)
    assert context.agent is agent.adk_native_agent
    assert context.session_service is agent.session_service
    assert context.run_config == RunConfig()
    assert context.user_content.role == "user" and [p.text for p in context.user_content.parts] == [" q "]
    assert context.session.id == "ctx-1" and context.invocation_id
    stored = stored_session(agent, "ctx-1")
    assert [(e.author, e.content.parts[0].text) for e in stored.events] == [("USER", " q ")]
    assert log_messages(caplog, "DEBUG")[-1] == "Created session ctx-1 for query: ' q '"


async def test_invocation_context_appends_to_an_existing_session():
    agent = make_agent()
    await agent._create_invocation_context("one", "ctx")
    await agent._create_invocation_context("two", "ctx")
    assert [e.content.parts[0].text for e in stored_session(agent, "ctx").events] == ["one", "two"]


# ---------------------------------------------------------------- single runs


async def test_arun_calls_real_tools_and_returns_the_final_text():
    script = sam.use_script([
        [sam.call("add", {"a": 1, "b": 2}), sam.call("add", {"a": 3, "b": 4})],
        lambda request: f"Results: {[r.response['result'] for r in script.function_responses()]}",
    ])
    agent = make_agent()
    result = await agent.arun("add them")
    assert list(result) == ["output", "tool_calls", "session_id"]
    assert result["output"] == "Results: [3, 7]"
    assert result["tool_calls"] == [{"name": "add", "args": {"a": 1, "b": 2}},
                                    {"name": "add", "args": {"a": 3, "b": 4}}]
    assert UUID4.match(result["session_id"])
    assert script.tool_names(0) == ["add"]
    assert script.user_texts(0) == ["add them"]


@pytest.mark.parametrize(
    "final_parts, expected",
    [
        (["  first  ", "second"], "first second"),
        (["   ", ""], "No response generated"),
        ([], "No response generated"),
    ],
)
async def test_arun_output_is_the_stripped_text_of_the_final_event(final_parts, expected):
    sam.use_script([sam.call("add", {"a": 1, "b": 1}),
                    LlmResponse(content=sam.types.Content(role="model", parts=[sam.text_part(t) for t in final_parts]))])
    result = await make_agent().arun("q")
    assert result["output"] == expected
    assert result["tool_calls"] == [{"name": "add", "args": {"a": 1, "b": 1}}]


async def test_arun_without_a_final_event_returns_the_default_and_every_tool_call():
    # An empty model response adds no event, so the turn ends after the tool's response.
    sam.use_script([sam.call("add", {"a": 2, "b": 2}), LlmResponse()])
    result = await make_agent().arun("q")
    assert result["output"] == "No response generated"
    assert result["tool_calls"] == [{"name": "add", "args": {"a": 2, "b": 2}}]


async def test_arun_stops_reading_at_the_first_final_event(monkeypatch):
    runner = EventRunner([
        event(function_call("add", None)),
        event(text("done")),
        event(function_call("late", {"x": 1})),
    ])
    monkeypatch.setattr(gaa, "Runner", runner)
    agent = make_agent()
    result = await agent.arun("q", session_id="s", user_id="u", app_name="a")
    assert result == {"output": "done", "tool_calls": [{"name": "add", "args": None}], "session_id": "s"}
    assert runner.read == 2 and runner.closed
    assert runner.made_with == {"agent": agent.adk_native_agent, "app_name": "a",
                                "session_service": agent.session_service}
    assert runner.run_with["user_id"] == "u" and runner.run_with["session_id"] == "s"


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, None),
        ({"session_id": ""}, None),
        ({"session_id": "given"}, "given"),
        ({"session_id": "given", "unknown": 1}, "given"),
    ],
)
async def test_arun_session_id_of_the_result(kwargs, expected):
    sam.use_script(["hi"])
    agent = make_agent()
    result = await agent.arun("q", **kwargs)
    if expected is None:
        assert UUID4.match(result["session_id"])
    else:
        assert result["session_id"] == expected
    assert stored_session(agent, result["session_id"]) is not None


async def test_arun_uses_the_given_user_id_and_app_name():
    sam.use_script(["hi"])
    agent = make_agent()
    result = await agent.arun("q", session_id="s", user_id="alice", app_name="shop")
    assert result["output"] == "hi"
    assert stored_session(agent, "s", "alice", "shop") is not None
    assert stored_session(agent, "s") is None


@pytest.mark.parametrize("kwargs, expected_session", [({}, EARLY), ({"session_id": "mine"}, "mine"),
                                                       ({"session_id": ""}, EARLY)])
async def test_arun_without_native_agent_returns_the_error_dictionary(caplog, kwargs, expected_session):
    agent = make_agent()
    agent.adk_native_agent = None
    result = await agent.arun("q", **kwargs)
    assert result == {
        "output": "Error in agent execution: ADK Native agent not initialized.",
        "error": "ADK Native agent not initialized.",
        "session_id": expected_session,
    }
    assert log_messages(caplog, "ERROR") == [
        f"Error in agent execution: ADK Native agent not initialized. (Session: {expected_session})"
    ]
    assert all(r.exc_info is None for r in caplog.records if r.name == LOGGER)


async def test_arun_failure_after_entering_reports_the_fresh_session(caplog):
    sam.use_script([sam.call("add", {"a": 1, "b": 2}), RuntimeError("model down")])
    agent = make_agent()
    result = await agent.arun("q")
    assert list(result) == ["output", "error", "session_id"]
    assert result["output"] == "Error in agent execution: model down" and result["error"] == "model down"
    assert UUID4.match(result["session_id"])
    assert stored_session(agent, result["session_id"]) is not None
    assert log_messages(caplog, "ERROR") == [f"Error in agent execution: model down (Session: {result['session_id']})"]


async def test_arun_tool_errors_reach_the_error_dictionary():
    def divide(a: int, b: int) -> float:
        """Divide a by b."""
        return a / b

    sam.use_script([sam.call("divide", {"a": 1, "b": 0})])
    result = await make_agent(tools=[divide]).arun("q", session_id="s")
    assert result == {"output": "Error in agent execution: division by zero", "error": "division by zero",
                      "session_id": "s"}


class LeavingFails(gaa.GoogleADKAgent):
    """Its run environment fails when it is left."""

    @asynccontextmanager
    async def _prepare_run_environment(self, query, **kwargs):
        async with super()._prepare_run_environment(query, **kwargs) as provided:
            yield provided
        raise KeyError("leaving")


async def test_arun_failure_while_leaving_the_environment_is_the_error_dictionary():
    sam.use_script(["answer"])
    agent = LeavingFails(name="calc", instruction="i", model=sam.DEFAULT_MODEL)
    result = await agent.arun("q", session_id="s")
    assert result == {"output": "Error in agent execution: 'leaving'", "error": "'leaving'", "session_id": "s"}


async def test_arun_cancellation_propagates_and_leaves_the_environment():
    started = asyncio.Event()

    async def wait_forever() -> str:
        """Never returns."""
        started.set()
        await asyncio.Future()
        return "unreachable"

    sam.use_script([sam.call("wait_forever", {})])
    agent = make_agent(tools=[wait_forever])
    task = asyncio.create_task(agent.arun("q", session_id="s"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert stored_session(agent, "s") is not None


async def test_arun_returns_what_the_internal_run_returns():
    answer = {"output": "x"}
    seen = []

    class Spy(gaa.GoogleADKAgent):
        async def _arun(self, query, **kwargs):
            seen.append((query, kwargs))
            return answer

    agent = Spy(name="calc", instruction="i", model=sam.DEFAULT_MODEL)
    assert await agent.arun("q", session_id="s", extra=1) is answer
    assert seen == [("q", {"session_id": "s", "extra": 1})]


async def test_concurrent_runs_share_the_agent_in_their_own_sessions():
    sam.use_script(["one", "two"])
    agent = make_agent()
    results = await asyncio.gather(agent.arun("a", session_id="s1"), agent.arun("b", session_id="s2"))
    assert sorted(r["output"] for r in results) == ["one", "two"]
    assert [r["session_id"] for r in results] == ["s1", "s2"]
    assert stored_session(agent, "s1") is not None and stored_session(agent, "s2") is not None


def test_run_answers_on_a_loop_of_its_own():
    sam.use_script([sam.call("add", {"a": 2, "b": 3}), "five"])
    result = make_agent().run("q", session_id="s")
    assert result == {"output": "five", "tool_calls": [{"name": "add", "args": {"a": 2, "b": 3}}], "session_id": "s"}


async def test_run_inside_a_running_loop_raises_a_runtime_error_naming_the_agent(caplog):
    agent = make_agent(name="calc agent")
    with pytest.raises(RuntimeError) as caught:
        agent.run("q", session_id="s")
    message = str(caught.value)
    assert message.startswith("Agent 'calc_agent': Error in synchronous 'run'. Original: ")
    assert isinstance(caught.value.__cause__, RuntimeError)
    assert message.endswith(str(caught.value.__cause__))
    assert stored_session(agent, "s") is None
    assert log_messages(caplog, "INFO") == [] and log_messages(caplog, "ERROR") == []


@pytest.mark.parametrize(
    "error, wrapped",
    [(RuntimeError("boom"), True), (NotImplementedError("not yet"), True), (KeyError("k"), False),
     (ValueError("v"), False)],
)
def test_run_wraps_only_runtime_errors(error, wrapped):
    class Failing(gaa.GoogleADKAgent):
        async def _arun(self, query, **kwargs):
            raise error

    agent = Failing(name="calc", instruction="i", model=sam.DEFAULT_MODEL)
    with pytest.raises(Exception) as caught:
        agent.run("q")
    if wrapped:
        assert type(caught.value) is RuntimeError
        assert str(caught.value) == f"Agent 'calc': Error in synchronous 'run'. Original: {error}"
        assert caught.value.__cause__ is error
    else:
        assert caught.value is error


# ---------------------------------------------------------------- event extractors


@pytest.mark.parametrize(
    "given, expected",
    [
        (event(), ""),
        (event(no_parts=True), ""),
        (event(text("  a  "), function_call("f", {}), text("b")), "a b"),
        (event(text("   "), text("")), ""),
        (event(function_response("f", {"x": 1})), ""),
    ],
)
def test_extract_text_from_event(given, expected):
    assert make_agent()._extract_text_from_event(given) == expected


@pytest.mark.parametrize(
    "given, expected",
    [
        (event(), []),
        (event(no_parts=True), []),
        (event(text("hi")), []),
        (event(function_call("f", {"a": 1}), text("x"), function_call("g", None)),
         [{"name": "f", "args": {"a": 1}}, {"name": "g", "args": None}]),
    ],
)
def test_extract_tool_calls_from_event(given, expected):
    assert make_agent()._extract_tool_calls_from_event(given) == expected


@pytest.mark.parametrize(
    "given, expected",
    [
        (event(), []),
        (event(no_parts=True), []),
        (event(function_call("f", {})), []),
        (event(function_response("f", {"result": 3}), function_response("g", {"error": "x"})),
         [{"name": "f", "response": {"result": 3}}, {"name": "g", "response": {"error": "x"}}]),
    ],
)
def test_extract_tool_responses_from_event(given, expected):
    assert make_agent()._extract_tool_responses_from_event(given) == expected


def test_extractors_treat_a_missing_content_attribute_as_empty():
    agent = make_agent()
    bare = object()
    assert agent._extract_text_from_event(bare) == ""
    assert agent._extract_tool_calls_from_event(bare) == []
    assert agent._extract_tool_responses_from_event(bare) == []


# A lone surrogate ("\ud800": valid in a str, without a UTF-8 form) in any text a caller hands in
# is carried as ADK's own runner carries it; a failure stays the error dictionary arun promises.
SURROGATE = "\ud800"


def refuse(text: str) -> str:
    """Fails with a text that holds a lone surrogate."""
    raise ValueError(f"no {text}{SURROGATE}")


@pytest.mark.parametrize("where", ["query", "session id", "name", "tool error text", "model id"])
async def test_a_lone_surrogate_in_a_callers_text_is_carried_as_it_is(lone_surrogates_in_logs, where):
    text = f"x{SURROGATE}"
    script = sam.use_script([sam.call("refuse", {"text": "x"})] if where == "tool error text" else ["done"])
    agent = make_agent(tools=[refuse], name=f"calc{SURROGATE}" if where == "name" else "calc",
                       model=f"scripted{SURROGATE}" if where == "model id" else sam.DEFAULT_MODEL)
    kwargs = {"session_id": text} if where == "session id" else {}
    result = await agent.arun(text if where == "query" else "q", **kwargs)
    if where == "tool error text":
        assert result["error"] == f"no {text}" and result["output"] == f"Error in agent execution: no {text}"
    elif where == "model id":  # ADK's registry names the model it has not got
        assert result["error"] == f"Model scripted{SURROGATE} not found."
    else:
        assert result["output"] == "done"
    if where == "session id":
        assert result["session_id"] == text
    if where == "query":
        assert script.user_texts(0) == [text]
