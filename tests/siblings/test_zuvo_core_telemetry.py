"""zuvo_core.telemetry: the configuration records, function instrumentation, server spans of web
applications, LangChain run spans and init_telemetry (the last in a subprocess: it sets up
process-wide Sentry and OpenTelemetry state)."""

import asyncio
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import types

import httpx
import pytest
from langchain_core.runnables import RunnableLambda
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route

from zuvo_core.telemetry import FastAPIConfig, OpenTelemetryConfig, SentryConfig, TelemetryConfig
from zuvo_core.telemetry.opentelemetry.instrument.fastapi import instrument_app
from zuvo_core.telemetry.opentelemetry.instrument.functions import ZUVOFunctionsInstrumentor
from zuvo_core.telemetry.opentelemetry.instrument.langchain import LangChainSpanHandler

_TESTS = str(pathlib.Path(__file__).resolve().parents[1])
if _TESTS not in sys.path:
    sys.path.insert(0, _TESTS)

from bounds import scaled  # noqa: E402
from sentry_endpoint import SentryEndpoint  # noqa: E402

SAMPLE = '''
class Service:
    def run(self, x):
        return x * 2

    async def arun(self, x):
        return x + 1

    async def astream(self, n):
        for i in range(n):
            yield i

    @classmethod
    def make(cls):
        return cls()

    @staticmethod
    def check(x):
        if x < 0:
            raise ValueError("negative")
        return True


class Child(Service):
    pass


def helper():
    return "helped"
'''


@pytest.fixture
def spans():
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return provider, exporter


@pytest.fixture
def sample(monkeypatch):
    module = types.ModuleType("zuvo_sample_service")
    exec(SAMPLE, module.__dict__)
    for value in vars(module).values():
        if isinstance(value, type) or callable(value):
            value.__module__ = module.__name__
    monkeypatch.setitem(sys.modules, module.__name__, module)
    yield module
    ZUVOFunctionsInstrumentor().uninstrument()


def test_the_records_have_the_fields_the_set_up_passes():
    app = object()
    otel = OpenTelemetryConfig(use_langchain=True, fastapi_config=FastAPIConfig(app))
    sentry = SentryConfig(dsn="d", traces_sampler=lambda ctx: 1.0, environment="e", release="r",
                          send_default_pii=True, open_telemetry_config=otel)
    config = TelemetryConfig(sentry_config=sentry)
    assert config.sentry_config.open_telemetry_config.fastapi_config.app is app
    assert SentryConfig().open_telemetry_config is None and OpenTelemetryConfig().use_langchain is False


async def test_instrumented_functions_run_in_spans_and_keep_their_kind(sample, spans):
    provider, exporter = spans
    Service, Child = sample.Service, sample.Child
    methods = [Service.run, Service.arun, Service.astream, Service.make, Service.check, sample.helper,
               Child.run, Child.make, (lambda: None)]
    wrapped = ZUVOFunctionsInstrumentor(tracer_provider=provider).instrument(methods=methods)
    assert len(wrapped) == 6  # once each; inherited duplicates and the lambda are skipped
    import inspect

    assert inspect.iscoroutinefunction(Service.arun) and inspect.isasyncgenfunction(Service.astream)
    assert Service().run(2) == 4 and await Service().arun(2) == 3
    assert [i async for i in Service().astream(3)] == [0, 1, 2]
    assert isinstance(Child.make(), Child) and Service.check(1) is True and sample.helper() == "helped"
    with pytest.raises(ValueError):
        Service.check(-1)
    names = [s.name for s in exporter.get_finished_spans()]
    assert names == ["Service.run", "Service.arun", "Service.astream", "Service.make", "Service.check",
                     "helper", "Service.check"]
    failed = exporter.get_finished_spans()[-1]
    assert failed.status.status_code == StatusCode.ERROR
    assert ZUVOFunctionsInstrumentor(tracer_provider=provider).instrument(methods=[Service.run]) == []


def test_uninstrument_puts_the_originals_back(sample, spans):
    original = sample.Service.__dict__["make"]
    ZUVOFunctionsInstrumentor(tracer_provider=spans[0]).instrument(methods=[sample.Service.make])
    assert sample.Service.__dict__["make"] is not original
    ZUVOFunctionsInstrumentor().uninstrument()
    assert sample.Service.__dict__["make"] is original


async def test_a_web_application_gets_one_server_span_per_request(spans):
    provider, exporter = spans

    async def boom(request):
        return PlainTextResponse("no", status_code=503)

    app = Starlette(routes=[Route("/ok", lambda r: PlainTextResponse("yes")), Route("/down", boom),
                            Route("/health", lambda r: PlainTextResponse("up"))])
    config = FastAPIConfig(app, excluded_paths=["/health"])
    instrument_app(config, provider)
    instrument_app(config, provider)  # once per application
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://app") as client:
        assert (await client.get("/ok")).text == "yes"
        await client.get("/down")
        await client.get("/health")
    finished = exporter.get_finished_spans()
    assert [s.name for s in finished] == ["GET /ok", "GET /down"]
    assert finished[0].attributes["http.status_code"] == 200
    assert finished[1].status.status_code == StatusCode.ERROR


def test_langchain_runs_become_nested_spans(spans):
    provider, exporter = spans
    handler = LangChainSpanHandler(provider.get_tracer("test"))

    def fail(x):
        raise RuntimeError("step failed")

    chain = RunnableLambda(lambda x: x + 1, name="increment") | RunnableLambda(lambda x: x * 2, name="double")
    assert chain.invoke(1, config={"callbacks": [handler]}) == 4
    with pytest.raises(RuntimeError):
        RunnableLambda(fail, name="failing").invoke(1, config={"callbacks": [handler]})
    finished = {s.name: s for s in exporter.get_finished_spans()}
    assert {"langchain.chain increment", "langchain.chain double", "langchain.chain failing"} <= set(finished)
    root = [s for s in finished.values() if s.name.startswith("langchain.chain RunnableSequence")][0]
    assert finished["langchain.chain increment"].parent.span_id == root.context.span_id
    assert finished["langchain.chain failing"].status.status_code == StatusCode.ERROR
    assert handler.spans == {}


INIT = '''
import json, asyncio
import httpx, sentry_sdk
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from langchain_core.runnables import RunnableLambda
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route
from zuvo_core.telemetry import *

exporter = InMemorySpanExporter()
provider = TracerProvider()
provider.add_span_processor(SimpleSpanProcessor(exporter))
app = Starlette(routes=[Route("/ok", lambda r: PlainTextResponse("yes"))])
otel = OpenTelemetryConfig(use_langchain=True, fastapi_config=FastAPIConfig(app), tracer_provider=provider)
init_telemetry(TelemetryConfig(sentry_config=SentryConfig(
    dsn=DSN, traces_sampler=lambda ctx: 1.0, environment="ci", release="svc@1+2", send_default_pii=True,
    open_telemetry_config=otel)))

async def call():
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://app") as client:
        await client.get("/ok")

asyncio.run(call())
RunnableLambda(lambda x: x, name="echo").invoke(1)
sentry_sdk.capture_message("hello from the service")
sentry_sdk.flush(timeout=10)
print(json.dumps(sorted(s.name for s in exporter.get_finished_spans())))
'''


def test_init_telemetry_wires_sentry_and_opentelemetry_together(tmp_path):
    with SentryEndpoint() as endpoint:
        code = f"DSN = {endpoint.dsn!r}\n" + textwrap.dedent(INIT)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=scaled(120),
                                env=env, cwd=tmp_path)
        assert result.returncode == 0, result.stderr[-3000:]
    names = json.loads(result.stdout.strip().splitlines()[-1])
    assert "GET /ok" in names and "langchain.chain echo" in names
    [message] = [e for e in endpoint.events() if e.get("message") == "hello from the service"]
    assert (message["environment"], message["release"]) == ("ci", "svc@1+2")
    assert {"GET /ok", "langchain.chain echo"} <= {t["transaction"] for t in endpoint.transactions()}
    assert all(path == "/api/1/envelope/" for path in endpoint.paths)

