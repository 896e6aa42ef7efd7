"""BaseAgent: the A2A application, agent-card descriptions and MCP server records."""

import uuid

import httpx
import pytest
from a2a.server.apps import A2AStarletteApplication
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore
from a2a.types import AgentCapabilities, AgentCard, AgentSkill
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route

from vesk_agents.agent import base_agent
from vesk_agents.agent.base_agent import BaseAgent


@pytest.fixture
def served(monkeypatch, echo_agent_class, echo_executor_class):
    """Serves EchoAgent with EchoExecutor through the executor table."""
    monkeypatch.setitem(base_agent.AGENT_EXECUTOR_MAPPING, "EchoAgent", echo_executor_class)
    return echo_agent_class(name="echo", instruction="Repeat.")


def make_card(description="Repeats what it hears.", skills=None, url="http://127.0.0.1:1/"):
    return AgentCard(
        name="Echo Agent",
        description=description,
        url=url,
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=False),
        defaultInputModes=["text"],
        defaultOutputModes=["text"],
        skills=skills or [],
    )


def skill(name="echo", description="Repeats text.", tags=(), examples=None):
    return AgentSkill(id=name, name=name, description=description, tags=list(tags), examples=examples)


async def send(app, text):
    payload = {
        "jsonrpc": "2.0",
        "id": "1",
        "method": "message/send",
        "params": {
            "message": {
                "role": "user",
                "parts": [{"kind": "text", "text": text}],
                "messageId": uuid.uuid4().hex,
            }
        },
    }
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://agent") as client:
        response = await client.post("/", json=payload)
    response.raise_for_status()
    return response.json()["result"]


def answer_text(task):
    return task["status"]["message"]["parts"][0]["text"]


# ---------------------------------------------------------------- to_a2a


async def test_to_a2a_returns_a_starlette_app_at_the_sdk_default_paths(served):
    card = make_card()
    app = served.to_a2a(card)
    assert type(app) is Starlette
    expected = A2AStarletteApplication(agent_card=card, http_handler=object()).routes()
    assert [(r.path, r.methods) for r in app.routes] == [(r.path, r.methods) for r in expected]
    assert {r.path for r in app.routes} == {"/", "/.well-known/agent.json"}
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://agent") as client:
        published = (await client.get("/.well-known/agent.json")).json()
    assert AgentCard.model_validate(published) == card
    task = await send(app, "hello")
    assert task["status"]["state"] == "completed"
    assert answer_text(task) == "echo: hello"


async def test_passed_task_store_serves_the_default_handler(served):
    store = InMemoryTaskStore()
    app = served.to_a2a(make_card(), task_store=store)
    task = await send(app, "keep me")
    stored = await store.get(task["id"])
    assert stored is not None and stored.status.state == "completed"


async def test_passed_request_handler_is_used_unchanged(served, echo_agent_class, echo_executor_class):
    class OtherAgent(echo_agent_class):
        pass

    other = OtherAgent(name="other", instruction="i")
    store = InMemoryTaskStore()
    unused_store = InMemoryTaskStore()
    handler = DefaultRequestHandler(agent_executor=echo_executor_class(other), task_store=store)
    app = served.to_a2a(make_card(), request_handler=handler, task_store=unused_store)
    task = await send(app, "hi")
    assert answer_text(task) == "other: hi"
    assert await store.get(task["id"]) is not None
    assert await unused_store.get(task["id"]) is None


async def test_extra_routes_come_after_the_a2a_routes(served):
    async def health(request):
        return PlainTextResponse("ok")

    extra = [Route("/health", health), Route("/ready", health)]
    app = served.to_a2a(make_card(), routes=extra, unknown_option=1)
    assert [r.path for r in app.routes][-2:] == ["/health", "/ready"]
    assert len(app.routes) == 4
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://agent") as client:
        assert (await client.get("/health")).text == "ok"


@pytest.mark.parametrize("handler", [None, "given"])
def test_class_name_outside_the_table_is_a_key_error(served, handler, echo_agent_class):
    class EchoAgentChild(echo_agent_class):
        """Derives from a mapped class but carries a name of its own."""

    child = EchoAgentChild(name="c", instruction="i")
    kwargs = {} if handler is None else {"request_handler": object()}
    with pytest.raises(KeyError) as error:
        child.to_a2a(make_card(), **kwargs)
    (message,) = error.value.args
    assert message.startswith("No A2A executor for agent class 'EchoAgentChild' in "
                              "vesk_agents.agent.base_agent.AGENT_EXECUTOR_MAPPING (classes: ")
    assert "LangGraphReactAgent" in message and message.endswith("); add an entry for the class to serve it")


def test_executor_is_made_with_the_agent_for_every_application(served, monkeypatch, echo_executor_class):
    made = []

    class Recording(echo_executor_class):
        def __init__(self, agent):
            made.append(agent)
            super().__init__(agent)

    monkeypatch.setitem(base_agent.AGENT_EXECUTOR_MAPPING, "EchoAgent", Recording)
    first = served.to_a2a(make_card())
    handler = DefaultRequestHandler(echo_executor_class(served), InMemoryTaskStore())
    second = served.to_a2a(make_card(), request_handler=handler)
    assert made == [served, served]
    assert first is not second


@pytest.mark.parametrize(
    ("class_name", "message"),
    [
        ("LangGraphReactAgent", "Expected langgraph_agent_instance to be BaseLangGraphAgent, got LangGraphReactAgent"),
        ("LangChainAgent", "Expected langgraph_agent_instance to be BaseLangGraphAgent, got LangChainAgent"),
        ("GoogleADKAgent", "Expected agent to be GoogleADKAgent, got GoogleADKAgent"),
    ],
)
def test_mapped_name_on_an_agent_of_another_kind_is_a_type_error(class_name, message, echo_agent_class):
    impostor = type(class_name, (echo_agent_class,), {})(name="x", instruction="i")
    with pytest.raises(TypeError) as error:
        impostor.to_a2a(make_card())
    assert str(error.value) == message


# ---------------------------------------------------------------- format_agent_description

WEATHER = (
    "Answers questions about the weather.\n"
    "\n"
    "Skills:\n"
    "\u2022 forecast: Gives a forecast for a city. (Tags: weather, forecast)\n"
    "  Examples:\n"
    "    - Will it rain tomorrow?"
)


@pytest.mark.parametrize(
    ("card", "text"),
    [
        (
            make_card(
                "Answers questions about the weather.",
                [
                    skill(
                        "forecast", "Gives a forecast for a city.", ["weather", "forecast"], ["Will it rain tomorrow?"]
                    )
                ],
            ),
            WEATHER,
        ),
        (make_card(""), ""),
        (make_card("", [skill()]), "\n\nSkills:\n\u2022 echo: Repeats text."),
        (make_card("Only this."), "Only this."),
        (make_card("D", [skill(tags=["a", "b"])]), "D\n\nSkills:\n\u2022 echo: Repeats text. (Tags: a, b)"),
        (
            make_card("D", [skill("one", examples=["x", "y"]), skill("two", " spaced ")]),
            "D\n\nSkills:\n\u2022 one: Repeats text.\n  Examples:\n    - x\n    - y\n\u2022 two:  spaced ",
        ),
        (make_card("D", [skill(examples=[])]), "D\n\nSkills:\n\u2022 echo: Repeats text."),
    ],
)
def test_agent_card_description_text(card, text):
    assert BaseAgent.format_agent_description(card) == text


def test_card_without_description_or_skills_attributes():
    card = AgentCard.model_construct(name="bare")
    assert BaseAgent.format_agent_description(card) == ""


# ---------------------------------------------------------------- add_mcp_server


@pytest.fixture
def agent(echo_agent_class):
    return echo_agent_class(name="a", instruction="i")


STDIO = {"command": "python", "args": ["server.py"], "transport": "stdio"}
SSE = {"url": "http://127.0.0.1:8000/sse", "transport": "sse"}


def test_servers_are_added_unchanged(agent):
    agent.add_mcp_server({"files": STDIO})
    agent.add_mcp_server({"search": SSE})
    assert agent.mcp_config == {"files": STDIO, "search": SSE}
    assert agent.mcp_config["files"] is STDIO
    assert agent.add_mcp_server({"third": {"url": "x"}}) is None


@pytest.mark.parametrize("given", [None, {}])
def test_empty_configuration_is_a_value_error(agent, given):
    with pytest.raises(ValueError) as error:
        agent.add_mcp_server(given)
    assert str(error.value) == "MCP configuration must not be empty or None"


@pytest.mark.parametrize(
    ("given", "error_type", "message"),
    [
        ({"new": SSE, "files": SSE}, KeyError, "Server 'files' already exists in MCP configuration"),
        ({"new": SSE, "bad": ["url"]}, ValueError, "Configuration for server 'bad' must be a dictionary"),
        ({"new": SSE, "bad": "http://x"}, ValueError, "Configuration for server 'bad' must be a dictionary"),
        ({"new": SSE, "bad": {}}, ValueError, "Configuration for server 'bad' must not be empty"),
        ({"files": ["x"]}, KeyError, "Server 'files' already exists in MCP configuration"),
    ],
)
def test_every_entry_is_checked_before_any_is_added(agent, given, error_type, message):
    agent.add_mcp_server({"files": STDIO})
    with pytest.raises(error_type) as error:
        agent.add_mcp_server(given)
    assert error.value.args == (message,)
    assert agent.mcp_config == {"files": STDIO}


def test_configuration_that_is_not_a_dictionary_is_a_type_error(agent):
    with pytest.raises(TypeError, match="^MCP configuration must be a dictionary, got list$"):
        agent.add_mcp_server([("files", STDIO)])
    assert agent.mcp_config == {}
