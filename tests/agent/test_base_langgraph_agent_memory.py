"""BaseLangGraphAgent: memory set-up from the constructor keywords and the hooks around a run."""

import hashlib
import pathlib
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from mem0_service import isolate_client, serving  # noqa: E402

isolate_client()  # before anything imports mem0

from langgraph_agents import ChatGraphAgent, RecordingMemory  # noqa: E402
from loop_ticker import LoopTicker  # noqa: E402
from scripted_models import ScriptedChatModel  # noqa: E402

from vesk_agents.agent import base_langgraph_agent as bla  # noqa: E402
from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent  # noqa: E402
from vesk_agents.memory import factory  # noqa: E402
from vesk_agents.types import A2AStreamEventType  # noqa: E402

LOGGER = bla.logger.name
NO_OUTPUT = "Error: Could not extract output from agent's final state."
HITS = [{"memory": f"fact {n}"} for n in range(10)]


@pytest.fixture(autouse=True)
def recording_backend(monkeypatch):
    """A backend of the real memory factory that makes RecordingMemory adapters."""
    monkeypatch.setitem(factory.BACKENDS, "recording", "langgraph_agents:RecordingMemory")


@pytest.fixture
def records(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    return lambda level: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


def make(responses=(), cls=ChatGraphAgent, **kwargs):
    kwargs.setdefault("name", "keeper")
    kwargs.setdefault("instruction", "Remember.")
    kwargs.setdefault("model", ScriptedChatModel(responses=list(responses)))
    return cls(**kwargs)


def with_memory(responses=(), hits=(), **kwargs):
    agent = make(responses, memory_backend="recording", **kwargs)
    agent.memory.hits = list(hits)
    return agent


def expected_id(cls_name, name):
    return "agent-" + hashlib.sha256(f"{cls_name}:{name}".encode()).hexdigest()


# ---------------------------------------------------------------- set-up


@pytest.mark.parametrize("backend", [{}, {"memory_backend": None}, {"memory_backend": ""}])
def test_without_a_backend_memory_is_off_with_default_settings(backend):
    agent = make(**backend)
    assert agent.memory is None and agent._mem0_client is None
    assert agent._memory_enabled() is False
    assert agent.memory_backend == backend.get("memory_backend")
    assert (agent.memory_retrieval_limit, agent.memory_max_chars, agent.memory_namespace) == (5, 1500, None)
    assert agent.memory_agent_id == expected_id("ChatGraphAgent", "keeper")


def test_default_memory_id_depends_on_class_and_name_only():
    class Other(ChatGraphAgent):
        pass

    first, second = make(), make()
    assert first.memory_agent_id == second.memory_agent_id
    assert len(first.memory_agent_id) == 70 and first.memory_agent_id.startswith("agent-")
    assert make(cls=Other).memory_agent_id == expected_id("Other", "keeper") != first.memory_agent_id
    assert first._default_memory_agent_id("ünïcode") == expected_id("ChatGraphAgent", "ünïcode")


@pytest.mark.parametrize(("agent_id", "stored"), [(42, "42"), ("custom", "custom")])
def test_agent_id_keyword_is_stored_as_text(agent_id, stored):
    assert make(agent_id=agent_id).memory_agent_id == stored


@pytest.mark.parametrize(
    ("namespace", "expected"),
    [(None, None), ("", None), ("team", "team")],
)
def test_backend_gets_limits_and_a_namespace_only_when_set(namespace, expected):
    agent = make(
        memory_backend="recording", memory_namespace=namespace, memory_retrieval_limit="7", memory_max_chars=300.9
    )
    assert isinstance(agent.memory, RecordingMemory) and agent._mem0_client is agent.memory
    assert (agent.memory.limit, agent.memory.max_chars, agent.memory.namespace) == (7, 300, expected)
    assert (agent.memory_retrieval_limit, agent.memory_max_chars) == (7, 300)


def test_factory_receives_exactly_the_adapter_keywords(monkeypatch):
    seen = []

    def create(backend, **kwargs):
        seen.append((backend, kwargs))
        return RecordingMemory()

    monkeypatch.setattr(factory.MemoryFactory, "create", staticmethod(create))
    make(memory_backend="recording", memory_namespace="ns")
    make(memory_backend="recording")
    assert seen == [
        ("recording", {"limit": 5, "max_chars": 1500, "namespace": "ns"}),
        ("recording", {"limit": 5, "max_chars": 1500}),
    ]


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"memory_backend": "nope"}, ValueError, "Unknown memory backend: nope"),
        ({"memory_retrieval_limit": "many"}, ValueError, "invalid literal for int()"),
        ({"memory_max_chars": None}, TypeError, "int() argument must be"),
    ],
)
def test_bad_memory_settings_fail_construction(kwargs, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        make(**kwargs)


def test_failing_adapter_fails_construction_after_the_factory_logs_it(monkeypatch, caplog):
    class Unavailable:
        @classmethod
        def validate_env(cls):
            raise ValueError("MEMORY_KEY is required")

    monkeypatch.setattr(sys.modules["langgraph_agents"], "Unavailable", Unavailable, raising=False)
    monkeypatch.setitem(factory.BACKENDS, "unavailable", "langgraph_agents:Unavailable")
    with pytest.raises(ValueError, match="MEMORY_KEY is required"):
        make(memory_backend="unavailable")
    assert "MemoryFactory: environment validation failed for 'unavailable': MEMORY_KEY is required" in [
        r.getMessage() for r in caplog.records if r.name == factory.logger.name
    ]


def test_memory_keywords_are_consumed():
    agent = make()
    kwargs = {
        "memory_backend": None,
        "agent_id": "x",
        "memory_namespace": None,
        "memory_retrieval_limit": 2,
        "memory_max_chars": 9,
        "other": 1,
    }
    agent._initialize_memory_from_kwargs("keeper", kwargs)
    assert kwargs == {"other": 1}
    assert (agent.memory_agent_id, agent.memory_retrieval_limit, agent.memory_max_chars) == ("x", 2, 9)


# ---------------------------------------------------------------- around a run


def test_run_without_memory_leaves_the_query_and_logs_the_skip(records):
    agent = make(["answer"])
    agent.run("plain question")
    assert agent.model.calls[0][-1].content == "plain question"
    assert "Memory: Skipping save_interaction - memory disabled or empty text" in records("DEBUG")


async def test_memories_prefix_the_query_and_the_exchange_is_saved():
    agent = with_memory(["You like tea."], hits=HITS[:2])
    result = await agent.arun("What do I like?")
    assert agent.memory.searches == [{"query": "What do I like?", "user_id": agent.memory_agent_id, "limit": 5}]
    assert agent.model.calls[0][-1].content == (
        "<RELEVANT_MEMORY>\n- fact 0\n- fact 1\n</RELEVANT_MEMORY>\n\nWhat do I like?"
    )
    assert agent.memory.saves == [
        {"user_text": "What do I like?", "ai_text": "You like tea.", "user_id": agent.memory_agent_id}
    ]
    assert result["output"] == "You like tea."


@pytest.mark.parametrize("road", ["arun", "arun_a2a_stream"])
async def test_a_content_block_answer_is_saved_as_its_text(road):
    from langchain_core.messages import AIMessage

    blocks = [{"type": "reasoning", "reasoning": "they said so"}, {"type": "text", "text": "You like tea."}]
    agent = with_memory([AIMessage(content=blocks)], cls=LangGraphReactAgent)
    if road == "arun":
        await agent.arun("What do I like?")
    else:
        [event async for event in agent.arun_a2a_stream("What do I like?")]
    assert [save["ai_text"] for save in agent.memory.saves] == ["You like tea."]


@pytest.mark.parametrize(("user_id", "scope"), [("user-7", "user-7"), ("", None), (None, None)])
async def test_memory_user_id_scopes_search_and_save(user_id, scope):
    agent = with_memory(["ok"], hits=HITS[:1])
    await agent.arun("q", memory_user_id=user_id)
    expected = scope or agent.memory_agent_id
    assert agent.memory.searches[0]["user_id"] == expected
    assert agent.memory.saves[0]["user_id"] == expected


def test_format_hits_receives_every_hit_with_eight_as_the_limit():
    agent = with_memory(hits=HITS)
    query, hits = agent._augment_query_with_memory("q")
    assert hits == HITS
    assert agent.memory.formats == [(HITS, 8)]
    assert query.count("- fact") == 8 and query.endswith("\n\nq")


@pytest.mark.parametrize(
    ("search", "expected_hits"),
    [
        (lambda **kw: {"memory": "not a list"}, []),
        (lambda **kw: [], []),
    ],
    ids=["dict-result", "no-hits"],
)
def test_unusable_search_results_leave_the_query(search, expected_hits):
    agent = with_memory()
    agent.memory.search = search
    assert agent._augment_query_with_memory("q") == ("q", expected_hits)
    assert agent.memory.formats == []


def test_failing_search_is_logged_at_debug_and_ignored(records):
    agent = with_memory()

    def search(**kwargs):
        raise ConnectionError("memory service down")

    agent.memory.search = search
    assert agent._augment_query_with_memory("q") == ("q", [])
    assert records("DEBUG")[-1] == "Memory: search ignored error: memory service down"


class Bare:
    """A memory adapter that offers none of the optional operations."""


def test_adapter_without_optional_operations_changes_nothing(records):
    agent = make(["answer"])
    agent.memory = Bare()
    assert agent._augment_query_with_memory("q") == ("q", [])
    agent.run("question")
    assert agent.model.calls[0][-1].content == "question"
    assert records("WARNING") == ["Memory: save_interaction method NOT available on memory adapter (type: Bare)"]


@pytest.mark.parametrize("format_hits", [None, "raises", "returns-none"])
def test_unusable_prefix_keeps_the_query_but_returns_the_hits(format_hits):
    agent = with_memory(hits=HITS[:1])
    if format_hits is None:
        agent.memory = type("SearchOnly", (), {"search": lambda self, **kw: HITS[:1]})()
    elif format_hits == "raises":
        agent.memory.format_hits = lambda hits, max_items: 1 / 0
    else:
        agent.memory.format_hits = lambda hits, max_items: None
    assert agent._augment_query_with_memory("q") == ("q", HITS[:1])


def test_structured_query_is_neither_searched_nor_prefixed():
    agent = with_memory(hits=HITS)
    query = {"query": "q"}
    assert agent._augment_query_with_memory(query) == (query, [])
    assert agent._memory_search(query) == [] and agent.memory.searches == []


def test_prefix_needs_memory_and_hits():
    agent = make()
    assert agent._format_memory_hits_prefix(HITS) == ""
    assert with_memory()._format_memory_hits_prefix([]) == ""


@pytest.mark.parametrize(
    ("user_text", "ai_text"),
    [("", "answer"), ("question", ""), (None, "answer")],
)
def test_empty_texts_are_not_saved(user_text, ai_text, records):
    agent = with_memory()
    agent._memory_save_interaction(user_text, ai_text)
    assert agent.memory.saves == []
    assert records("DEBUG")[-1] == "Memory: Skipping save_interaction - memory disabled or empty text"


@pytest.mark.parametrize(
    ("length", "shown"),
    [(50, "x" * 50), (51, "x" * 50 + "..."), (10, "x" * 10)],
)
def test_save_log_line_cuts_texts_at_fifty_characters(length, shown, records):
    agent = with_memory(agent_id="me")
    agent._memory_save_interaction("x" * length, "y" * 3, memory_user_id=None)
    assert records("INFO")[-1] == f"Memory: Saving interaction for user_id='me' - User: '{shown}' AI: 'yyy'"
    assert agent.memory.saves[0]["user_text"] == "x" * length


def test_save_passes_texts_in_their_string_form():
    agent = with_memory()
    agent._memory_save_interaction(123, ["part"], memory_user_id="u")
    assert agent.memory.saves == [{"user_text": "123", "ai_text": "['part']", "user_id": "u"}]


async def test_failing_save_does_not_change_the_run_result(records):
    agent = with_memory(["answer"])

    def save_interaction(**kwargs):
        raise ConnectionError("write failed")

    agent.memory.save_interaction = save_interaction
    result = await agent.arun("q")
    assert result["output"] == "answer"
    assert records("DEBUG")[-1] == "Memory: save_interaction ignored error: write failed"


async def test_an_exception_escaping_the_save_hook_is_ignored():
    agent = with_memory(["answer"])

    def broken(*args, **kwargs):
        raise RuntimeError("hook broken")

    agent._memory_save_interaction = broken
    assert (await agent.arun("q"))["output"] == "answer"


async def test_the_no_output_text_is_returned_but_not_saved():
    class Silent(ChatGraphAgent):
        def _format_graph_output(self, final_state_result):
            return self._extract_output_from_final_state({"messages": []})

    agent = make([""], cls=Silent, memory_backend="recording")
    result = await agent.arun("q")
    assert result["output"] == NO_OUTPUT
    assert agent.memory.saves == []


async def test_an_empty_answer_is_not_saved():
    agent = with_memory([""])
    assert (await agent.arun("q"))["output"] == ""
    assert agent.memory.saves == []


# ---------------------------------------------------------------- the mem0 backend, end to end


@pytest.fixture
def mem0_service(monkeypatch):
    with serving(monkeypatch) as service:
        yield service


def react_with_mem0(responses):
    return LangGraphReactAgent(
        name="keeper", instruction="Remember.", model=ScriptedChatModel(responses=list(responses)), memory_backend="mem0"
    )


async def test_a_second_run_of_the_same_user_sees_the_first_runs_fact(mem0_service):
    agent = react_with_mem0(["Nice to meet you, Ada.", "Your name is Ada.", "I don't know."])
    assert type(agent.memory).__name__ == "Mem0Memory"
    await agent.arun("My name is Ada.", memory_user_id="user-1")
    assert mem0_service.memories_of("user-1") == ["My name is Ada."]

    second = await agent.arun("What is my name?", memory_user_id="user-1")
    assert second["output"] == "Your name is Ada."
    assert agent.model.calls[1][-1].content == (
        "<RELEVANT_MEMORY>\n- My name is Ada.\n</RELEVANT_MEMORY>\n\nWhat is my name?"
    )
    # Another user's run is not given the fact; the agent's own id scopes runs without a user.
    await agent.arun("What is my name?", memory_user_id="user-2")
    assert agent.model.calls[2][-1].content == "What is my name?"
    assert mem0_service.memories_of(agent.memory_agent_id) == []


async def answer_of(agent, road, query, **kwargs):
    """The answer of one run: arun's output, or the final response of the typed stream a served agent uses."""
    if road == "arun":
        return (await agent.arun(query, **kwargs))["output"]
    events = [event async for event in agent.arun_a2a_stream(query, **kwargs)]
    [final] = [event for event in events if event.get("event_type") == A2AStreamEventType.FINAL_RESPONSE]
    return final["content"]


@pytest.mark.parametrize("road", ["arun", "a2a-stream"])
@pytest.mark.parametrize("trouble", ["answers-500", "down", "stalls"])
async def test_a_failing_or_stalling_mem0_service_neither_stops_the_run_nor_holds_the_loop(
    mem0_service, caplog, trouble, road
):
    caplog.set_level("DEBUG", logger="vesk_agents.memory.mem0_memory")
    agent = react_with_mem0(["Still here."])
    # Each call of the mem0 client goes on only once the loop has ticked while it waited: one that held
    # the loop would see no tick.
    ticker = LoopTicker()
    client = agent.memory._client
    client.search, client.add = ticker.gated(client.search), ticker.gated(client.add)
    if trouble == "answers-500":
        mem0_service.fail = True
    elif trouble == "down":
        mem0_service.stop()
    else:
        # A stalled request answers only once the loop has ticked while it waited.
        mem0_service.stall = ticker.wait_for_ticks
    async with ticker:
        answer = await answer_of(agent, road, "Anything to remember?", memory_user_id="user-1")
    assert answer == "Still here."
    assert agent.model.calls[0][-1].content == "Anything to remember?"
    assert (ticker.waits >= 2, ticker.held) == (True, 0)
    debug = [r.getMessage() for r in caplog.records if r.levelname == "DEBUG" and "ignored error" in r.getMessage()]
    if trouble == "stalls":
        # Search and save both waited on the service, with the loop free, and the exchange was kept.
        assert mem0_service.stalls >= 2
        assert mem0_service.memories_of("user-1") == ["Anything to remember?"]
        assert debug == []
    else:
        assert [line.split(" ignored error")[0] for line in debug] == [
            "Mem0Memory.search", "Mem0Memory.save_interaction"]


def test_a_missing_mem0_key_fails_the_agents_construction(mem0_service, monkeypatch):
    monkeypatch.setenv("MEM0_API_KEY", " ")
    with pytest.raises(ValueError, match="MEM0_API_KEY is required but not set"):
        react_with_mem0([])
