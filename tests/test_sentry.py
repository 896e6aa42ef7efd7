"""vesk_agents.sentry: error tracking and tracing set-up of a served application.

The set-up's choices are tested in this process with zuvo_core's records and operations replaced
by recorders; settings read at import, and real initialisation against a loopback error-tracking
endpoint with an in-memory span exporter, run in subprocesses (they change process-wide state).
"""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

_TESTS = str(pathlib.Path(__file__).resolve().parent)
if _TESTS not in sys.path:
    sys.path.insert(0, _TESTS)

from sentry_endpoint import SentryEndpoint  # noqa: E402

import vesk_agents.agent as agents  # noqa: E402

from bounds import scaled  # noqa: E402

LOGGER = "vesk_agents.sentry.sentry"

@pytest.fixture(scope="module")
def sentry():
    import vesk_agents.sentry.sentry as module

    return module


class Recorder:
    """Stands in for zuvo_core's records and operations: every call is recorded, in order."""

    def __init__(self):
        self.calls = []

    def make(self, name, error=None):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if error is not None:
                raise error
            return name

        return call

    def names(self):
        return [name for name, _, _ in self.calls]

    def of(self, name):
        return [(args, kwargs) for n, args, kwargs in self.calls if n == name]


@pytest.fixture
def zuvo(sentry, monkeypatch):
    recorder = Recorder()
    for name in ("FastAPIConfig", "OpenTelemetryConfig", "SentryConfig", "TelemetryConfig", "init_telemetry"):
        monkeypatch.setattr(sentry, name, recorder.make(name))

    class Instrumentor:
        def __init__(self):
            recorder.calls.append(("ZUVOFunctionsInstrumentor", (), {}))

        def instrument(self, **kwargs):
            recorder.calls.append(("instrument", (), kwargs))

    monkeypatch.setattr(sentry, "ZUVOFunctionsInstrumentor", Instrumentor)
    monkeypatch.setattr(sentry, "SENTRY_DSN", "http://public@127.0.0.1:9/1")
    monkeypatch.setattr(sentry, "SENTRY_ENVIRONMENT", "development")
    monkeypatch.setattr(sentry, "SENTRY_PROJECT", None)
    monkeypatch.setattr(sentry, "VERSION_NUMBER", "0.0.0")
    monkeypatch.setattr(sentry, "BUILD_NUMBER", "0")
    monkeypatch.setattr(sentry, "USE_OPENTELEMETRY", True)
    return recorder


@pytest.fixture
def records(caplog):
    caplog.set_level("DEBUG")
    return lambda level: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


# ---------------------------------------------------------------- the package and its module


def test_the_package_exports_setup_telemetry_only(sentry):
    import vesk_agents.sentry as package

    assert package.__all__ == ["setup_telemetry"]
    assert package.setup_telemetry is sentry.setup_telemetry
    assert sentry.logger.name == LOGGER
    assert sentry.CLASSES_TO_INSTRUMENT == [agents.BaseAgent, agents.LangGraphAgent, agents.LangChainAgent,
                                            agents.GoogleADKAgent]


# ---------------------------------------------------------------- set-up choices


@pytest.mark.parametrize("dsn", [None, ""], ids=["unset", "empty"])
def test_without_a_dsn_nothing_is_set_up(sentry, zuvo, records, monkeypatch, dsn):
    monkeypatch.setattr(sentry, "SENTRY_DSN", dsn)
    sentry.setup_telemetry(object())
    assert zuvo.calls == []
    assert records("WARNING") == ["Warning: SENTRY_DSN not set. Sentry will not be enabled."]


def test_the_opentelemetry_variant_builds_the_records_and_instruments(sentry, zuvo, records):
    app = object()
    sentry.setup_telemetry(app)
    assert zuvo.names() == ["FastAPIConfig", "OpenTelemetryConfig", "SentryConfig", "TelemetryConfig",
                            "init_telemetry", "ZUVOFunctionsInstrumentor", "instrument"]
    assert zuvo.of("FastAPIConfig") == [((app,), {})]
    assert zuvo.of("OpenTelemetryConfig") == [((), {"use_langchain": True, "fastapi_config": "FastAPIConfig"})]
    [(args, kwargs)] = zuvo.of("SentryConfig")
    assert args == () and list(kwargs) == ["dsn", "traces_sampler", "environment", "release", "send_default_pii",
                                           "open_telemetry_config"]
    assert kwargs["traces_sampler"] is sentry.traces_sampler
    assert kwargs == {"dsn": "http://public@127.0.0.1:9/1", "traces_sampler": sentry.traces_sampler,
                      "environment": "development", "release": "None@0.0.0+0", "send_default_pii": True,
                      "open_telemetry_config": "OpenTelemetryConfig"}
    assert zuvo.of("TelemetryConfig") == [((), {"sentry_config": "SentryConfig"})]
    assert zuvo.of("init_telemetry") == [(("TelemetryConfig",), {})]
    assert records("INFO") == ["Telemetry initialized with OpenTelemetry for environment: development"]


def test_the_sentry_only_variant_passes_five_keywords_and_no_app(sentry, zuvo, records, monkeypatch):
    monkeypatch.setattr(sentry, "USE_OPENTELEMETRY", False)
    monkeypatch.setattr(sentry, "SENTRY_PROJECT", "p")
    monkeypatch.setattr(sentry, "VERSION_NUMBER", "1.2.3")
    monkeypatch.setattr(sentry, "BUILD_NUMBER", "45")
    monkeypatch.setattr(sentry, "SENTRY_ENVIRONMENT", "staging")
    sentry.setup_telemetry(object())
    assert zuvo.names() == ["SentryConfig", "TelemetryConfig", "init_telemetry", "ZUVOFunctionsInstrumentor",
                            "instrument"]
    [(_, kwargs)] = zuvo.of("SentryConfig")
    assert list(kwargs) == ["dsn", "traces_sampler", "environment", "release", "send_default_pii"]
    assert kwargs["release"] == "p@1.2.3+45"
    assert records("INFO") == ["Telemetry initialized with Sentry only for environment: staging"]


@pytest.mark.parametrize(
    ("use_otel", "text"),
    [(True, "Failed to initialize telemetry with OpenTelemetry: boom"),
     (False, "Failed to initialize telemetry with Sentry only: boom")],
    ids=["opentelemetry", "sentry only"],
)
def test_a_failed_initialisation_is_logged_and_instrumentation_still_runs(sentry, zuvo, records, monkeypatch,
                                                                          use_otel, text):
    monkeypatch.setattr(sentry, "USE_OPENTELEMETRY", use_otel)
    monkeypatch.setattr(sentry, "init_telemetry", zuvo.make("init_telemetry", RuntimeError("boom")))
    sentry.setup_telemetry(object())
    assert records("ERROR") == [text]
    assert records("INFO") == []
    assert zuvo.names()[-1] == "instrument"


def test_an_instrumentation_failure_reaches_the_application(sentry, zuvo, monkeypatch):
    class Broken:
        def instrument(self, **kwargs):
            raise RuntimeError("cannot trace")

    monkeypatch.setattr(sentry, "ZUVOFunctionsInstrumentor", Broken)
    with pytest.raises(RuntimeError, match="cannot trace"):
        sentry.setup_telemetry(object())


def test_calling_set_up_twice_initialises_and_instruments_twice(sentry, zuvo):
    sentry.setup_telemetry(object())
    sentry.setup_telemetry(object())
    assert zuvo.names().count("init_telemetry") == 2 and zuvo.names().count("instrument") == 2


def test_without_an_instrumentor_nothing_is_instrumented(sentry, zuvo, monkeypatch):
    monkeypatch.setattr(sentry, "ZUVOFunctionsInstrumentor", None)
    sentry.instrument_zuvo_functions()
    assert zuvo.calls == []


@pytest.mark.parametrize("args", [(), ({"transaction_context": {}},), (1, 2, 3)], ids=["none", "one", "several"])
def test_every_transaction_is_sampled(sentry, args):
    assert sentry.traces_sampler(*args) == 1.0


# ---------------------------------------------------------------- the operations to instrument


class Sample:
    def public(self):
        pass

    async def apublic(self):
        pass

    @classmethod
    def build(cls):
        pass

    @staticmethod
    def helper():
        pass

    @property
    def value(self):
        return 1

    def _private(self):
        pass

    limit = 3


def test_get_all_methods_keeps_public_functions_methods_and_coroutines_in_name_order(sentry):
    assert sentry.get_all_methods(Sample) == [Sample.apublic, Sample.build, Sample.helper, Sample.public]


def test_the_packages_own_methods_count_as_functions(sentry):
    methods = sentry.get_all_methods(agents.BaseAgent)
    names = [m.__name__ for m in methods]
    assert {"to_a2a", "send_to_agent", "asend_to_agent", "astream_to_agent", "format_agent_description"} <= set(names)
    assert names == sorted(names) and not any(n.startswith("_") for n in names)


def test_the_operations_of_the_four_classes_are_handed_over_in_order(sentry, zuvo):
    sentry.instrument_zuvo_functions()
    [(_, kwargs)] = zuvo.of("instrument")
    expected = [m for cls in sentry.CLASSES_TO_INSTRUMENT for m in sentry.get_all_methods(cls)]
    assert kwargs["methods"] == expected
    # Inherited operations are listed once per class.
    base = len(sentry.get_all_methods(agents.BaseAgent))
    assert kwargs["methods"][:base] == sentry.get_all_methods(agents.BaseAgent)
    assert kwargs["methods"].count(agents.BaseAgent.to_a2a) == 4


# ---------------------------------------------------------------- import-time settings (subprocesses)


def run_python(code, env=None, cwd=None):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith(("SENTRY_", "VERSION_NUMBER",
                                                                          "BUILD_NUMBER", "USE_OPENTELEMETRY"))}
    # The subprocess runs elsewhere (its own .env lookup): keep the import path absolute.
    full_env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    full_env.update(env or {})
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, timeout=scaled(180), env=full_env, cwd=cwd)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.strip().splitlines()[-1])


SETTINGS = '''
import json, os
import vesk_agents.sentry.sentry as s
before = [s.SENTRY_DSN, s.SENTRY_ENVIRONMENT, s.SENTRY_PROJECT, s.VERSION_NUMBER, s.BUILD_NUMBER, s.USE_OPENTELEMETRY]
os.environ["SENTRY_ENVIRONMENT"] = "changed later"
print(json.dumps(before + [s.SENTRY_ENVIRONMENT]))
'''


def test_settings_default_when_the_environment_has_none(tmp_path):
    assert run_python(SETTINGS, cwd=tmp_path) == [None, "development", None, "0.0.0", "0", True, "development"]


def test_settings_come_from_the_environment_and_a_dotenv_file(tmp_path):
    (tmp_path / ".env").write_text("SENTRY_PROJECT=from-dotenv\nVERSION_NUMBER=9.9.9\n")
    env = {"SENTRY_DSN": "http://k@127.0.0.1:9/2", "SENTRY_ENVIRONMENT": "", "BUILD_NUMBER": "45",
           "VERSION_NUMBER": "1.2.3"}
    # Variables already set win over the .env file (the dotenv package's default).
    assert run_python(SETTINGS, env=env, cwd=tmp_path) == [
        "http://k@127.0.0.1:9/2", "", "from-dotenv", "1.2.3", "45", True, ""]


def test_use_opentelemetry_is_true_only_for_the_word_true(tmp_path):
    # One process, the module imported afresh for each value.
    code = """
import json, os, sys
seen = {}
for value in ["true", "TRUE", "True", "1", "yes", "", "true "]:
    os.environ["USE_OPENTELEMETRY"] = value
    sys.modules.pop("vesk_agents.sentry.sentry", None)
    import vesk_agents.sentry.sentry as s
    seen[value] = s.USE_OPENTELEMETRY
print(json.dumps(seen))
"""
    assert run_python(code, cwd=tmp_path) == {"true": True, "TRUE": True, "True": True, "1": False, "yes": False,
                                              "": False, "true ": False}


# ---------------------------------------------------------------- real set-up (subprocesses)


REAL_SETUP = '''
import asyncio, json
import httpx, sentry_sdk
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route

exporter = InMemorySpanExporter()
provider = TracerProvider()
provider.add_span_processor(SimpleSpanProcessor(exporter))
trace.set_tracer_provider(provider)

from a2a.types import AgentCapabilities, AgentCard
from vesk_agents.agent import BaseAgent
from vesk_agents.sentry import setup_telemetry

app = Starlette(routes=[Route("/ping", lambda request: PlainTextResponse("pong"))])
setup_telemetry(app)

card = AgentCard(name="n", description="Answers.", url="http://127.0.0.1:1/", version="1", capabilities=AgentCapabilities(),
                 defaultInputModes=["text"], defaultOutputModes=["text"], skills=[])
described = BaseAgent.format_agent_description(card)

async def ping():
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://app") as client:
        return (await client.get("/ping")).text

pong = asyncio.run(ping())
try:
    raise ValueError("tracked failure")
except ValueError as error:
    sentry_sdk.capture_exception(error)
sentry_sdk.flush(timeout=10)
spans = [s.name for s in exporter.get_finished_spans()]
print(json.dumps({"described": described, "pong": pong, "spans": spans}))
'''


def test_error_tracking_and_tracing_reach_their_endpoints(tmp_path):
    with SentryEndpoint() as endpoint:
        env = {"SENTRY_DSN": endpoint.dsn, "SENTRY_PROJECT": "agents", "VERSION_NUMBER": "1.2.3",
               "BUILD_NUMBER": "7", "SENTRY_ENVIRONMENT": "test"}
        out = run_python(REAL_SETUP, env=env, cwd=tmp_path)
    assert out["described"] == "Answers." and out["pong"] == "pong"
    assert "BaseAgent.format_agent_description" in out["spans"]
    assert "GET /ping" in out["spans"]
    [error] = [e for e in endpoint.events() if e.get("exception")]
    assert error["exception"]["values"][-1]["value"] == "tracked failure"
    assert (error["environment"], error["release"]) == ("test", "agents@1.2.3+7")
    # The spans reached error tracking as transactions (every transaction is sampled).
    assert {"GET /ping", "BaseAgent.format_agent_description"} <= {t["transaction"] for t in endpoint.transactions()}


def test_the_sentry_only_variant_tracks_errors_without_tracing_the_application(tmp_path):
    with SentryEndpoint() as endpoint:
        env = {"SENTRY_DSN": endpoint.dsn, "USE_OPENTELEMETRY": "false"}
        out = run_python(REAL_SETUP, env=env, cwd=tmp_path)
    assert "GET /ping" not in out["spans"]
    assert "BaseAgent.format_agent_description" in out["spans"]  # the agent operations are traced all the same
    [error] = [e for e in endpoint.events() if e.get("exception")]
    assert (error["environment"], error["release"]) == ("development", "None@0.0.0+0")
