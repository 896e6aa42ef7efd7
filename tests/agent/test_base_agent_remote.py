"""BaseAgent as an A2A client: agent-card discovery against loopback servers and messages to remote agents."""

import json
import logging
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import httpx
import pytest
import uvicorn
from a2a.types import AgentCapabilities, AgentCard

from bounds import scaled
from fixed_ports import free_port
from vesk_agents.agent import base_agent
from vesk_agents.agent.base_agent import BaseAgent
from vesk_agents.agent.types import A2AClientConfig, HttpxClientOptions

LOGGER = "vesk_agents.agent.base_agent"


def card_json(name, url="http://127.0.0.1:1/"):
    return AgentCard(
        name=name,
        description=f"{name} card",
        url=url,
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=True),
        defaultInputModes=["text"],
        defaultOutputModes=["text"],
        skills=[],
    ).model_dump(mode="json", exclude_none=True)


# ---------------------------------------------------------------- loopback servers

# Path prefix -> (status, body) of the card beneath it.
ROUTES = {
    "/weather": (200, json.dumps(card_json("Weather Agent"))),
    "/stocks": (200, json.dumps(card_json("Stock Agent"))),
    "/broken": (500, "internal error"),
    "/not-a-card": (200, json.dumps({"name": 7, "skills": "none"})),
    "/not-json": (200, "<html>hello</html>"),
}


class CardServer:
    """A plain HTTP server on 127.0.0.1 that serves agent cards and records requests."""

    def __init__(self):
        self.requests = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append((self.path, dict(self.headers)))
                prefix, _, rest = self.path.rpartition("/.well-known/agent.json")
                status, body = ROUTES.get(prefix, (404, "not found")) if rest == "" else (404, "not found")
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def url(self, prefix):
        return self.base + prefix


@pytest.fixture(scope="module")
def cards():
    server = CardServer()
    server.thread.start()
    yield server
    server.httpd.shutdown()
    server.httpd.server_close()


@pytest.fixture
def card_server(cards):
    cards.requests.clear()
    return cards


@pytest.fixture
def closed_port():
    return f"http://127.0.0.1:{free_port()}"


@pytest.fixture(scope="module")
def a2a_server(echo_agent_class, echo_executor_class):
    """EchoAgent's own to_a2a application under uvicorn on 127.0.0.1."""
    base_agent.AGENT_EXECUTOR_MAPPING["EchoAgent"] = echo_executor_class
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    url = f"http://127.0.0.1:{sock.getsockname()[1]}/"
    agent = echo_agent_class(name="echo", instruction="Repeat.")
    card = AgentCard.model_validate(card_json("Echo Agent", url))
    app = agent.to_a2a(card)
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off", ws="none"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    deadline = time.monotonic() + scaled(10)
    while not server.started:
        assert time.monotonic() < deadline, "the A2A server did not start"
        time.sleep(0.02)
    yield card
    server.should_exit = True
    thread.join(10)
    sock.close()
    del base_agent.AGENT_EXECUTOR_MAPPING["EchoAgent"]


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


# ---------------------------------------------------------------- discovery


@pytest.mark.parametrize(
    "config", [None, A2AClientConfig(), A2AClientConfig(discovery_urls=None), A2AClientConfig(discovery_urls=[])]
)
def test_nothing_to_discover_makes_no_client(config, records, monkeypatch):
    monkeypatch.setattr(httpx, "Client", pytest.fail)
    assert BaseAgent.discover_agents(config) == []
    assert messages(records) == ["No discovery URLs configured"]


def test_discovery_of_a_real_a2a_server(a2a_server, records, echo_agent_class):
    config = A2AClientConfig(discovery_urls=[a2a_server.url])
    agent = echo_agent_class(name="x", instruction="i")
    records.clear()
    [card] = agent.discover_agents(config)
    assert card == a2a_server
    assert messages(records) == [
        f"Successfully discovered agent 'Echo Agent' at {a2a_server.url}",
        "Discovered agents (1 Agents): \n1. Echo Agent",
    ]


def test_error_status_then_valid_card(card_server, records):
    config = A2AClientConfig(discovery_urls=[card_server.url("/broken"), card_server.url("/weather")])
    [card] = BaseAgent.discover_agents(config, ignored="x")
    assert card.name == "Weather Agent"
    logged = messages(records)
    assert logged[0].startswith(f"Unexpected error discovering agents from {card_server.url('/broken')}: ")
    assert "500" in logged[0]
    assert logged[1:] == [
        f"Successfully discovered agent 'Weather Agent' at {card_server.url('/weather')}",
        "Discovered agents (1 Agents): \n1. Weather Agent",
    ]
    assert [r.levelname for r in records.records if r.name == LOGGER] == ["ERROR", "INFO", "INFO"]


@pytest.mark.parametrize("prefix", ["/not-a-card", "/not-json"])
def test_malformed_card_is_logged_with_the_card_url(card_server, records, prefix):
    config = A2AClientConfig(discovery_urls=[card_server.url(prefix)])
    assert BaseAgent.discover_agents(config) == []
    card_url = card_server.url(prefix) + "/.well-known/agent.json"
    logged = messages(records)
    assert logged[0].startswith(f"Error parsing agent card from {card_url}: ")
    assert logged[1] == "Discovered agents (0 Agents): \n"


def test_unreachable_address_and_duplicates(card_server, closed_port, records):
    weather = card_server.url("/weather")
    config = A2AClientConfig(discovery_urls=[weather, closed_port, card_server.url("/stocks"), weather])
    found = BaseAgent.discover_agents(config)
    assert [c.name for c in found] == ["Weather Agent", "Stock Agent", "Weather Agent"]
    logged = messages(records)
    assert logged[1].startswith(f"Unexpected error discovering agents from {closed_port}: ")
    assert logged[-1] == "Discovered agents (3 Agents): \n1. Weather Agent\n2. Stock Agent\n3. Weather Agent"


def test_trailing_slashes_are_removed_from_the_card_url_only(card_server, records):
    base = card_server.url("/weather") + "///"
    [card] = BaseAgent.discover_agents(A2AClientConfig(discovery_urls=[base]))
    assert card.name == "Weather Agent"
    assert card_server.requests[0][0] == "/weather/.well-known/agent.json"
    assert f"Successfully discovered agent 'Weather Agent' at {base}" in messages(records)


class RecordingClient(httpx.Client):
    made = []

    def __init__(self, **kwargs):
        RecordingClient.made.append((self, kwargs))
        super().__init__(**kwargs)


@pytest.fixture
def recording_client(monkeypatch):
    RecordingClient.made = []
    monkeypatch.setattr(httpx, "Client", RecordingClient)
    return RecordingClient.made


def test_client_options(card_server, recording_client):
    urls = [card_server.url("/weather")]
    BaseAgent.discover_agents(A2AClientConfig(discovery_urls=urls))
    BaseAgent.discover_agents(A2AClientConfig(discovery_urls=urls, httpx_client_options=None))
    options = HttpxClientOptions(timeout=5.0, headers={"X-Probe": "yes"})
    BaseAgent.discover_agents(A2AClientConfig(discovery_urls=urls, httpx_client_options=options))
    assert [kwargs for _, kwargs in recording_client] == [
        {"timeout": 30.0},
        {},
        {"timeout": 5.0, "headers": {"X-Probe": "yes"}},
    ]
    assert card_server.requests[-1][1]["X-Probe"] == "yes"
    assert all(client.is_closed for client, _ in recording_client)


def test_client_is_closed_when_an_interruption_escapes(card_server, recording_client):
    def interrupt(request):
        raise KeyboardInterrupt

    options = HttpxClientOptions(event_hooks={"request": [interrupt]})
    config = A2AClientConfig(discovery_urls=[card_server.url("/weather")], httpx_client_options=options)
    with pytest.raises(KeyboardInterrupt):
        BaseAgent.discover_agents(config)
    [(client, _)] = recording_client
    assert client.is_closed
    assert card_server.requests == []


def test_options_the_client_rejects_reach_the_caller(card_server, records):
    options = HttpxClientOptions(no_such_option=1)
    config = A2AClientConfig(discovery_urls=[card_server.url("/weather")], httpx_client_options=options)
    with pytest.raises(TypeError):
        BaseAgent.discover_agents(config)
    assert messages(records) == []


# ---------------------------------------------------------------- messages to remote agents


@pytest.fixture
def connector_module():
    return pytest.importorskip("vesk_agents.utils.a2a_connector")


@pytest.fixture
def fake_connector(connector_module, monkeypatch):
    """Replaces the connector class with one that records calls and answers from a script."""

    class FakeConnector:
        calls = []
        raises = None
        chunks = []

        @staticmethod
        def send_to_agent(agent_card, message, **kwargs):
            FakeConnector.calls.append(("send", agent_card, message, kwargs))
            if FakeConnector.raises:
                raise FakeConnector.raises
            return {"status": "success", "content": "sync"}

        @staticmethod
        async def asend_to_agent(agent_card, message, **kwargs):
            FakeConnector.calls.append(("asend", agent_card, message, kwargs))
            if FakeConnector.raises:
                raise FakeConnector.raises
            return {"status": "success", "content": "async"}

        @staticmethod
        async def astream_to_agent(agent_card, message, **kwargs):
            FakeConnector.calls.append(("stream", agent_card, message, kwargs))
            for chunk in FakeConnector.chunks:
                yield chunk

    monkeypatch.setattr(connector_module, "A2AConnector", FakeConnector)
    return FakeConnector


@pytest.fixture
def agent(echo_agent_class):
    return echo_agent_class(name="caller", instruction="i")


CARD = AgentCard.model_validate(card_json("Remote"))


def test_send_forwards_everything(agent, fake_connector):
    result = agent.send_to_agent(CARD, {"text": "hi"}, task_id="t1", metadata={"k": 1})
    assert result == {"status": "success", "content": "sync"}
    assert fake_connector.calls == [("send", CARD, {"text": "hi"}, {"task_id": "t1", "metadata": {"k": 1}})]


def test_send_wraps_runtime_errors(agent, fake_connector):
    fake_connector.raises = RuntimeError("x")
    with pytest.raises(RuntimeError) as error:
        agent.send_to_agent(CARD, "hi")
    assert str(error.value) == "Agent 'caller': Error in sync 'send_to_agent'. Original error: x"
    assert error.value.__cause__ is fake_connector.raises


def test_send_passes_other_errors_unchanged(agent, fake_connector):
    fake_connector.raises = ValueError("bad card")
    with pytest.raises(ValueError) as error:
        agent.send_to_agent(CARD, "hi")
    assert error.value is fake_connector.raises


async def test_asend_forwards_and_catches_nothing(agent, fake_connector):
    assert await agent.asend_to_agent(CARD, "hi", context_id="c") == {"status": "success", "content": "async"}
    assert fake_connector.calls == [("asend", CARD, "hi", {"context_id": "c"})]
    fake_connector.raises = RuntimeError("remote")
    with pytest.raises(RuntimeError) as error:
        await agent.asend_to_agent(CARD, "hi")
    assert error.value is fake_connector.raises


async def test_stream_yields_every_chunk_unchanged_and_lazily(agent, fake_connector):
    fake_connector.chunks = [{"n": 1}, {"status": "error", "n": 2}, {"n": 3, "final": True}]
    stream = agent.astream_to_agent(CARD, "hi", http_kwargs={"timeout": 1})
    assert fake_connector.calls == []
    received = [chunk async for chunk in stream]
    assert len(received) == 3
    assert all(a is b for a, b in zip(received, fake_connector.chunks))
    assert fake_connector.calls == [("stream", CARD, "hi", {"http_kwargs": {"timeout": 1}})]


async def test_messages_reach_a_real_a2a_server(agent, connector_module, a2a_server):
    result = await agent.asend_to_agent(a2a_server, "hello")
    assert result["status"] == "success"
    assert result["task_state"] == "completed"
    chunks = [chunk async for chunk in agent.astream_to_agent(a2a_server, "again")]
    assert chunks and chunks[-1]["task_state"] == "completed"


def test_blocking_send_reaches_a_real_a2a_server(agent, connector_module, a2a_server):
    result = agent.send_to_agent(a2a_server, "hello")
    assert result["task_state"] == "completed"
