"""The error-tracking web example: served on its port, its routes answering, the
failing route reaching a loopback error-tracking endpoint, spans recorded in memory
where tracing is on, and the LangGraph route's capture of standard output."""

import json
import subprocess
import sys

import pytest
from bounds import scaled
from fixed_ports import fixed_ports
from sentry_endpoint import SentryEndpoint

import harness as h

PORT = 8585
SUM_QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more."


def sum_script(total="85"):
    return [
        h.tool_call("add_numbers", {"a": 23, "b": 47}),
        h.tool_call("add_numbers", {"a": 70, "b": 10}),
        h.tool_call("add_numbers", {"a": 80, "b": 5}),
        h.answer(f"The total is {total}."),
    ]


def example_output(total="85"):
    return (
        "--- Agent: LangGraphArithmeticAgent ---\n"
        f"Query: {SUM_QUERY}\n\nRunning arun...\n"
        f"[arun] Final Response: The total is {total}.\n--- End of LangGraph Example ---\n"
    )


def logged_messages(stderr):
    # Messages are wrapped in raw terminal colour codes.
    return [json.loads(line, strict=False)["message"] for line in stderr.splitlines() if line.startswith("{")]


def test_the_program_serves_calls_each_route_and_reports_the_error(openai_server, run_example):
    openai_server.script(*sum_script())
    with SentryEndpoint() as endpoint, fixed_ports(PORT):
        run = run_example("hello_world_sentry", env={"SENTRY_DSN": endpoint.dsn, "SENTRY_ENVIRONMENT": "staging"})
    assert run.returncode == 0, run.stderr
    responses = [m for m in logged_messages(run.stderr) if "\nserver: uvicorn" in m]
    assert len(responses) == 4, run.stderr
    index, hello, telemetry, failure = responses
    assert "200 OK" in index and json.loads(index[index.index("{"):index.rindex("}") + 1]) == {
        "message": "Application running with Sentry + OpenTelemetry.",
        "telemetry_mode": "Sentry with OpenTelemetry",
        "environment": "staging",
    }
    assert json.loads(hello[hello.index("{"):hello.rindex("}") + 1]) == {"output": example_output()}
    assert '"using_opentelemetry":true' in telemetry
    assert "500 Internal Server Error" in failure
    errors = [e for e in endpoint.events() if e.get("exception")]
    assert [e["exception"]["values"][-1]["value"] for e in errors] == ["This is a test error for Sentry!"]
    assert errors[0]["environment"] == "staging"


def test_fetch_errors_name_the_path_when_curl_is_missing(tmp_path):
    code = (
        "import vesk_agents.examples.hello_world_sentry as m\n"
        "m.subprocess.run = lambda *a, **k: (_ for _ in ()).throw(FileNotFoundError('curl'))\n"
        "m.fetch_endpoints()\n"
    )
    done = subprocess.run([sys.executable, "-c", code], env=h.program_env(), capture_output=True, text=True,
                          cwd=tmp_path, timeout=scaled(120))
    assert done.returncode == 0, done.stderr
    errors = [m for m in logged_messages(done.stderr) if m.find("Error fetching") >= 0]
    assert [e[e.index("Error fetching"):].split(":")[0] for e in errors] == [
        "Error fetching /", "Error fetching /langgraph-hello-world", "Error fetching /test-telemetry",
        "Error fetching /raise-error",
    ]


IN_PROCESS = r'''
import asyncio, json, sys, threading
import httpx, sentry_sdk
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

exporter = InMemorySpanExporter()
provider = TracerProvider()
provider.add_span_processor(SimpleSpanProcessor(exporter))
trace.set_tracer_provider(provider)

import vesk_agents.examples.hello_world_sentry as m

threading.Thread(target=m.run_server, daemon=True).start()
stdout = sys.stdout

async def calls():
    # No kept-alive connections: the server closes the one of a failed request.
    limits = httpx.Limits(max_keepalive_connections=0)
    async with httpx.AsyncClient(base_url="http://127.0.0.1:8585", timeout=60, limits=limits) as client:
        index = (await client.get("/")).json()
        both = await asyncio.gather(client.get("/langgraph-hello-world"), client.get("/langgraph-hello-world"))
        failed = await client.get("/langgraph-hello-world")
        docs = await client.get("/docs")
        interactive = await client.get("/redoc")
        static = await client.get("/static/x")
        schema = (await client.get("/openapi.json")).json()
    return {"index": index, "outputs": [r.json()["output"] for r in both], "failed": failed.status_code,
            "docs": docs.status_code, "redoc": interactive.status_code, "static": static.status_code,
            "operations": sorted((p, o["operationId"].split("_")[0], o["tags"][0]) for p, v in schema["paths"].items()
                                 for o in v.values())}

import socket, time
for _ in range(300):
    try:
        socket.create_connection(("127.0.0.1", 8585), timeout=1).close(); break
    except OSError:
        time.sleep(0.1)
out = asyncio.run(calls())
out["stdout_restored"] = sys.stdout is stdout
sentry_sdk.flush(timeout=10)
out["spans"] = sorted({s.name for s in exporter.get_finished_spans()})
print(json.dumps(out))
'''


def test_tracing_overlapping_captures_and_a_failed_run(openai_server):
    # Two overlapping runs take turns (the second starts after the first has ended), then a run that fails.
    openai_server.script(*sum_script("85"), *sum_script("86"), h.failure(401, "invalid api key"))
    with SentryEndpoint() as endpoint, fixed_ports(PORT):
        done = subprocess.run([sys.executable, "-c", IN_PROCESS],
                              env=h.program_env(openai_server, {"SENTRY_DSN": endpoint.dsn,
                                                                "USE_OPENTELEMETRY": "TRUE"}),
                              capture_output=True, text=True, timeout=scaled(180))
    assert done.returncode == 0, done.stderr
    [out] = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{\"index\"")] or [done.stdout + "||" + done.stderr[-1500:]]
    assert isinstance(out, dict), out
    assert out["index"]["telemetry_mode"] == "Sentry with OpenTelemetry"
    assert out["index"]["environment"] == "development"
    assert sorted(out["outputs"]) == [example_output("85"), example_output("86")]
    assert out["failed"] == 500 and out["stdout_restored"]
    assert (out["docs"], out["redoc"], out["static"]) == (200, 404, 404)
    assert "GET /" in out["spans"] and "GET /langgraph-hello-world" in out["spans"]
    assert any("invalid api key" in json.dumps(e) for e in endpoint.events())


@pytest.mark.parametrize(("value", "mode", "flag"), [("false", "Sentry only", False), ("yes", "Sentry only", False)])
def test_other_values_turn_tracing_off_even_without_a_dsn(value, mode, flag, tmp_path):
    code = (
        "import asyncio, json, httpx, vesk_agents.examples.hello_world_sentry as m\n"
        "async def go():\n"
        "    app = m.create_app()\n"
        "    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url='http://a') as c:\n"
        "        return (await c.get('/')).json(), (await c.get('/test-telemetry')).json()\n"
        "print(json.dumps(asyncio.run(go())))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], env=h.program_env(extra={"USE_OPENTELEMETRY": value}),
                          capture_output=True, text=True, cwd=tmp_path, timeout=scaled(120))
    assert done.returncode == 0, done.stderr
    index, telemetry = json.loads(done.stdout.splitlines()[-1])
    assert index == {"message": "Application running with Sentry only (no OpenTelemetry).", "telemetry_mode": mode,
                     "environment": "development"}
    assert telemetry == {"message": "Telemetry test endpoint called.", "using_opentelemetry": flag,
                         "check": "Check your Sentry dashboard for traces."}
