"""Mem0Memory over the real mem0 client, talking to the scripted mem0 service on 127.0.0.1."""

import json
import os
import subprocess
import sys
import warnings

import pytest
from bounds import scaled
from mem0_service import API_KEY, ORG_ID, PROJECT_ID, isolate_client, serving

import mem0.configs.base as mem0_configs
from vesk_agents.memory import mem0_memory
from vesk_agents.memory.mem0_memory import Mem0Memory
from vesk_agents.types import ChatMessage

LOGGER = mem0_memory.logger.name
SECRET = "sekrit-key-4711"
MISSING_AT_CONSTRUCTION = (
    "MEM0_API_KEY is required for Mem0 cloud. Set it in the environment before initializing Mem0Memory."
)
MISSING_AT_VALIDATION = "MEM0_API_KEY is required but not set. Add it to your .env file and environment."
CLIENT_FAILED = (
    "Failed to initialize Mem0 cloud client. Ensure 'mem0ai' SDK supports cloud configuration with api_key."
)


@pytest.fixture
def service(monkeypatch):
    with serving(monkeypatch) as service:
        yield service


@pytest.fixture
def memory(service):
    return Mem0Memory()


@pytest.fixture
def logs(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)

    def lines(level=None):
        return [r.getMessage() for r in caplog.records if r.name == LOGGER and level in (None, r.levelname)]

    return lines


def searches(service):
    return [r["json"] for r in service.requests if r["path"] == "/v1/memories/search/"]


def adds(service):
    return [r["json"] for r in service.requests if r["path"] == "/v1/memories/"]


class RecordingClient:
    """Stands in for mem0's client classes where the test is about what they are given."""

    made = []

    def __init__(self, **kwargs):
        RecordingClient.made.append(kwargs)


# ---------------------------------------------------------------- the client


def test_construction_makes_one_hosted_client_at_the_service(service, logs):
    memory = Mem0Memory(namespace="team", limit="3", max_chars=99.9)
    assert isinstance(memory._client, mem0_memory._Mem0Client)
    assert memory._client.host == service.base_url
    assert (memory.namespace, memory.limit, memory.max_chars) == ("team", 3, 99)
    assert [(r["path"], r["authorization"]) for r in service.requests] == [("/v1/ping/", f"Token {API_KEY}")]
    assert logs("INFO") == ["Mem0Memory: Initialized MemoryClient (cloud) with api_key=***"]
    assert Mem0Memory.validate_env() is None


@pytest.mark.parametrize("key", [None, "", "   \t"])
def test_a_missing_key_is_refused_before_any_client_exists(monkeypatch, service, key):
    if key is None:
        monkeypatch.delenv("MEM0_API_KEY")
    else:
        monkeypatch.setenv("MEM0_API_KEY", key)
    with pytest.raises(ValueError) as at_validation:
        Mem0Memory.validate_env()
    with pytest.raises(ValueError) as at_construction:
        Mem0Memory()
    assert (str(at_validation.value), str(at_construction.value)) == (MISSING_AT_VALIDATION, MISSING_AT_CONSTRUCTION)
    assert service.requests == []


@pytest.mark.parametrize(
    ("base_url", "client_kwargs", "fallback_config"),
    [
        (None, {"api_key": " k "}, {"api_key": " k "}),
        ("", {"api_key": " k "}, {"api_key": " k "}),
        ("  ", {"api_key": " k ", "host": "  "}, {"api_key": " k ", "base_url": "  "}),
        ("http://127.0.0.1:1", {"api_key": " k ", "host": "http://127.0.0.1:1"}, None),
    ],
)
def test_the_service_address_reaches_the_client_only_when_set(monkeypatch, base_url, client_kwargs, fallback_config):
    monkeypatch.setenv("MEM0_API_KEY", " k ")
    if base_url is None:
        monkeypatch.delenv("MEM0_BASE_URL", raising=False)
    else:
        monkeypatch.setenv("MEM0_BASE_URL", base_url)
    monkeypatch.setattr(RecordingClient, "made", [])
    monkeypatch.setattr(mem0_memory, "_Mem0Client", RecordingClient)
    assert isinstance(Mem0Memory()._client, RecordingClient)
    assert RecordingClient.made == [client_kwargs]
    if fallback_config is None:
        return

    def refuse(**kwargs):
        raise ConnectionError("no cloud here")

    seen = {}
    monkeypatch.setattr(mem0_memory, "_Mem0Client", refuse)
    monkeypatch.setattr(mem0_configs, "VectorStoreConfig", lambda **kw: seen.setdefault("vector_store", kw))
    monkeypatch.setattr(mem0_configs, "MemoryConfig", lambda **kw: seen.setdefault("memory_config", kw))
    monkeypatch.setattr(mem0_memory, "_Mem0Memory", RecordingClient)
    assert isinstance(Mem0Memory()._client, RecordingClient)
    assert seen["vector_store"] == {"provider": "mem0", "config": fallback_config}
    assert seen["memory_config"] == {"vector_store": seen["vector_store"]}
    assert RecordingClient.made[-1] == {"config": seen["memory_config"]}


def test_the_fallback_client_is_used_when_the_hosted_one_fails(monkeypatch, service, logs):
    def refuse(**kwargs):
        raise ConnectionError("hosted client unavailable")

    monkeypatch.setattr(mem0_memory, "_Mem0Client", refuse)
    monkeypatch.setattr(mem0_configs, "VectorStoreConfig", lambda **kw: kw)
    monkeypatch.setattr(mem0_configs, "MemoryConfig", lambda **kw: kw)
    monkeypatch.setattr(mem0_memory, "_Mem0Memory", RecordingClient)
    assert isinstance(Mem0Memory()._client, RecordingClient)
    assert logs() == [
        "Failed to initialize MemoryClient: hosted client unavailable",
        "Mem0Memory: Initialized Memory (cloud) with api_key=***",
    ]


def test_no_reachable_service_fails_construction_without_showing_the_key(monkeypatch, logs, caplog):
    monkeypatch.setenv("MEM0_API_KEY", SECRET)
    monkeypatch.setenv("MEM0_BASE_URL", "http://127.0.0.1:1")
    with pytest.raises(RuntimeError) as raised:
        Mem0Memory()
    assert str(raised.value) == CLIENT_FAILED
    assert raised.value.__cause__ is None and raised.value.__context__ is None
    debug = logs("DEBUG")
    assert [line.split(": ")[0] for line in debug] == [
        "Failed to initialize MemoryClient",
        "Failed to initialize Memory with cloud config",
    ]
    assert all(SECRET not in r.getMessage() for r in caplog.records)


def test_errors_that_quote_the_key_are_logged_masked(monkeypatch, logs):
    def quoting(**kwargs):
        raise ValueError(f"key {kwargs['api_key']} refused")

    monkeypatch.setenv("MEM0_API_KEY", f" {SECRET} ")
    monkeypatch.setattr(mem0_memory, "_Mem0Client", quoting)
    with pytest.raises(RuntimeError):
        Mem0Memory()
    assert logs("DEBUG")[0] == "Failed to initialize MemoryClient: key  ***  refused"


def test_a_rejected_key_fails_construction(monkeypatch, service):
    monkeypatch.setenv("MEM0_API_KEY", "wrong-key")
    with pytest.raises(RuntimeError, match="Failed to initialize Mem0 cloud client"):
        Mem0Memory()


def test_limits_without_integer_conversion_fail_construction(service):
    with pytest.raises(ValueError, match="invalid literal"):
        Mem0Memory(limit="many")
    with pytest.raises(TypeError):
        Mem0Memory(max_chars=None)


def test_telemetry_is_off_unless_the_user_set_it(tmp_path):
    code = (
        "import os, vesk_agents.memory.mem0_memory, mem0.memory.telemetry as t;"
        "print(os.environ['MEM0_TELEMETRY'], t.MEM0_TELEMETRY)"
    )
    env = {k: v for k, v in os.environ.items() if k != "MEM0_TELEMETRY"}
    env["MEM0_DIR"] = str(tmp_path)
    run = lambda extra: subprocess.run(  # noqa: E731
        [sys.executable, "-c", code], env={**env, **extra}, capture_output=True, text=True, check=True
    ).stdout.split()
    assert run({}) == ["False", "False"]
    assert run({"MEM0_TELEMETRY": "yes"}) == ["yes", "True"]
    assert isolate_client() == os.environ["MEM0_DIR"]


# ---------------------------------------------------------------- search


HIT_A = {"id": "1", "memory": "likes tea", "user_id": "u"}
HIT_B = {"id": "2", "memory": "lives in Oslo", "user_id": "u"}


@pytest.mark.parametrize(
    ("reply", "expected", "preview"),
    [
        ({"results": [HIT_A, HIT_B]}, [HIT_A, HIT_B], "['likes tea', 'lives in Oslo']"),
        ([HIT_A, HIT_B], [HIT_A, HIT_B], "['likes tea', 'lives in Oslo']"),
        ([], [], "[]"),
        ({"results": []}, [], "[]"),
        (["plain text", HIT_A], ["plain text", HIT_A], "['plain text', 'likes tea']"),
        (
            [{"memory": ""}, {"text": "t", "memory": None}, {"text": "only"}, {"content": "c"}],
            [{"memory": ""}, {"text": "t", "memory": None}, {"text": "only"}, {"content": "c"}],
            "['', None, 'only']",
        ),
    ],
    ids=["results-dict", "list", "empty-list", "empty-results", "non-dict-hit", "preview-keys"],
)
def test_search_returns_the_hits_of_either_shape(service, memory, logs, reply, expected, preview):
    service.search_reply = reply
    assert memory.search("what do I like", user_id="u") == expected
    assert logs("INFO")[-2:] == [
        "Mem0Memory: Searching memories for user_id='u' with query='what do I like' (limit=5)",
        f"Mem0Memory: Retrieved {len(expected)} memories for user_id='u': {preview}",
    ]


@pytest.mark.parametrize("reply", [{"results": "not a list"}, {"other": []}, "text", 7, None])
def test_search_answers_without_a_list_give_no_hits(service, memory, logs, reply):
    service.search_reply = reply if reply is not None else {"results": None}
    assert memory.search("q", user_id="u") == []
    assert logs("INFO")[-1] == "Mem0Memory: No memories retrieved for user_id='u'"


@pytest.mark.parametrize(("limit", "sent"), [(None, 4), (0, 0), ("3", 3), (2.7, 2)])
def test_search_asks_for_the_given_limit_or_the_instance_one(service, limit, sent):
    memory = Mem0Memory(limit=4)
    service.search_reply = []
    memory.search("q", user_id="u", limit=limit)
    assert searches(service) == [
        {"query": "q", "user_id": "u", "limit": sent, "org_id": ORG_ID, "project_id": PROJECT_ID}
    ]


def test_search_ranks_the_users_own_memories(service, memory):
    for text, user in [("likes tea", "u"), ("likes coffee", "other"), ("plays chess", "u"), ("tea at five", "u")]:
        service.add(text, user)
    found = memory.search("does the user like tea", user_id="u", limit=2)
    assert [hit["memory"] for hit in found] == ["tea at five", "likes tea"]


@pytest.mark.parametrize("trouble", ["answers-500", "down", "bad-limit"])
def test_a_failing_search_gives_no_hits_and_a_debug_line(service, memory, logs, trouble):
    limit = 5
    if trouble == "answers-500":
        service.fail = True
    elif trouble == "down":
        service.stop()
    else:
        limit = "many"
    assert memory.search("q", user_id="u", limit=limit) == []
    assert logs("DEBUG")[-1].startswith("Mem0Memory.search ignored error: ")
    if trouble == "answers-500":
        service.fail = False
        service.search_reply = [HIT_A]
        assert memory.search("q", user_id="u") == [HIT_A]  # the instance stays usable


# ---------------------------------------------------------------- save


def test_save_sends_both_texts_cut_to_the_limit_and_logs_previews(service, logs):
    memory = Mem0Memory(max_chars=1500)
    user_text = "u" * 2000
    memory.save_interaction(user_text=user_text, ai_text="a" * 100, user_id="u-1")
    assert adds(service)[-1]["messages"] == [
        {"role": "user", "content": "u" * 1500},
        {"role": "assistant", "content": "a" * 100},
    ]
    assert adds(service)[-1]["user_id"] == "u-1"
    assert service.memories_of("u-1") == ["u" * 1500]
    assert logs("INFO")[-2:] == [
        f"Mem0Memory: Saving interaction for user_id='u-1' - User: '{'u' * 100}...' AI: '{'a' * 100}'",
        "Mem0Memory: Successfully saved interaction for user_id='u-1'",
    ]
    assert logs("DEBUG")[-1] == f"Mem0Memory: Full interaction for user_id='u-1' - User: '{user_text}' AI: '{'a' * 100}'"


def test_save_converts_texts_and_names_the_current_output_format(service, memory):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)  # the client warns on adds without it
        memory.save_interaction(user_text=12, ai_text=["x"], user_id="u")
    assert adds(service)[-1]["output_format"] == "v1.1"
    assert adds(service)[-1]["messages"] == [{"role": "user", "content": "12"}, {"role": "assistant", "content": "['x']"}]


@pytest.mark.parametrize("trouble", ["answers-500", "down"])
def test_a_failing_save_returns_normally_with_a_debug_line(service, memory, logs, trouble):
    if trouble == "answers-500":
        service.fail = True
    else:
        service.stop()
    assert memory.save_interaction(user_text="q", ai_text="a", user_id="u") is None
    assert logs("DEBUG")[-1].startswith("Mem0Memory.save_interaction ignored error: ")
    assert "Mem0Memory: Successfully saved interaction for user_id='u'" not in logs("INFO")


# ---------------------------------------------------------------- the chat-memory contract


def test_messages_go_to_the_default_user_and_are_never_listed(service):
    memory = Mem0Memory(max_chars=5)
    memory.add_message(ChatMessage(role="user", content="remember this"))
    memory.add_messages([ChatMessage(role="assistant", content="ok")])
    assert [(a["messages"], a["user_id"]) for a in adds(service)] == [
        ([{"role": "user", "content": "remem"}], "default"),
        ([{"role": "assistant", "content": "ok"}], "default"),
    ]
    assert memory.get_messages() == [] and memory.get_messages() is not memory.get_messages()
    assert memory.get_memory_variables() == {"chat_history": []}


def test_a_message_that_cannot_be_stored_is_logged_and_ignored(service, memory, logs):
    memory.add_message("not a message")
    assert logs("DEBUG")[-1] == "Mem0Memory.add_message ignored error: 'str' object has no attribute 'role'"
    assert adds(service) == []


def test_clear_is_not_supported(memory):
    with pytest.raises(NotImplementedError) as raised:
        memory.clear()
    assert str(raised.value) == (
        "clear() is not implemented for Mem0Memory. Use mem0's native delete methods if memory clearing is needed."
    )


# ---------------------------------------------------------------- rendering

TWO = [{"memory": "likes tea"}, {"memory": "lives in Oslo"}]


@pytest.mark.parametrize(
    ("hits", "max_items", "lines"),
    [
        (TWO, 8, ["likes tea", "lives in Oslo"]),
        ([{"memory": f"m{n}"} for n in range(10)], 8, [f"m{n}" for n in range(8)]),
        ([{"memory": f"m{n}"} for n in range(10)], None, [f"m{n}" for n in range(10)]),
        (TWO, -1, ["likes tea"]),
        ([{"memory": "", "text": "from text"}, {"memory": 0, "text": None, "content": "from content"}], 8,
         ["from text", "from content"]),
        ([{"id": 1}, {"memory": "", "text": "", "content": ""}, "plain", 42], 8,
         ["{'id': 1}", "{'memory': '', 'text': '', 'content': ''}", "plain", "42"]),
        ([{"memory": "two\nlines"}], 8, ["two\nlines"]),
    ],
    ids=["two", "eight-of-ten", "all", "negative", "fallback-keys", "whole-hit", "line-feeds"],
)
def test_hits_render_as_a_tagged_block(hits, max_items, lines):
    block = Mem0Memory.format_hits(None, hits, max_items=max_items)
    body = "\n".join(f"- {line}" for line in lines)
    assert block == f"<RELEVANT_MEMORY>\n{body}\n</RELEVANT_MEMORY>\n\n"


def test_no_hits_render_as_nothing(service, memory, logs):
    assert memory.format_hits([]) == "" and memory.format_hits(TWO, max_items=0) == ""
    assert logs("INFO")[-1] == "Mem0Memory: No memories to format for prompt"
    memory.format_hits(TWO)
    assert logs("INFO")[-1] == (
        "Mem0Memory: Formatted 2 memories for prompt: "
        "<RELEVANT_MEMORY>\n- likes tea\n- lives in Oslo\n</RELEVANT_MEMORY>"
    )
    with pytest.raises(TypeError):
        memory.format_hits(5)


def test_service_state_is_readable_from_another_process(service, monkeypatch):
    """The scripted service as other tests use it: its own process, controlled over HTTP."""
    import mem0_service

    process = subprocess.Popen(
        [sys.executable, mem0_service.__file__, "--port", "0"], stdout=subprocess.PIPE, text=True
    )
    try:
        base_url = process.stdout.readline().split()[-1]
        mem0_service.set_failing(base_url, True)
        mem0_service.set_failing(base_url, False)
        assert mem0_service.held_memories(base_url) == []
        monkeypatch.setenv("MEM0_BASE_URL", base_url)
        memory = Mem0Memory()
        memory.save_interaction(user_text="I live in Oslo", ai_text="Noted.", user_id="p")
        assert [m["memory"] for m in mem0_service.held_memories(base_url)] == ["I live in Oslo"]
        assert json.loads(json.dumps(memory.search("Oslo", user_id="p")))[0]["memory"] == "I live in Oslo"
    finally:
        process.terminate()
        assert process.wait(timeout=scaled(10)) == 0
