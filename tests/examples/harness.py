"""Runs the example programs offline, exactly as a user starts them.

A test starts a program unchanged with `python -m vesk_agents.examples.<name>` in
a subprocess and checks what it printed and its exit status. The programs use
real model ids and real clients; nothing reaches the internet:

- OpenAI models (`ChatOpenAI` and "openai/..." model ids) reach `ScriptedOpenAI`,
  a chat-completions server on 127.0.0.1 (plain and `stream: true` server-sent
  events, tool calls, usage), through the OpenAI client's own base-URL setting
  (`OPENAI_BASE_URL`) and a dummy key.
- ADK agents get a scripted ADK model registered for their model id by the
  test-only `sitecustomize` in `site/`, which the runner puts on the
  subprocess's `PYTHONPATH` (google-genai reads no base-URL setting).

Usage (the fixtures `openai_server` and `run_example` come from conftest.py):

    def test_answer(openai_server, run_example):
        openai_server.script(
            tool_call("add_numbers", {"a": 23, "b": 47}),    # first model call
            answer_from_tool("The sum is {result}."),         # second model call
        )
        run = run_example("hello_world_langchain")
        assert run.returncode == 0, run.stderr
        assert run.stdout == "The sum is 70.\\n"

    def test_adk(run_example):
        run = run_example("hello_world_google_adk", adk=[
            adk_call("sum_numbers", {"a": 23, "b": 47}),
            "The sum is 70.",
        ])
        run.adk_requests   # what the ADK model was sent: tool names, tool results

A reply is one model call's answer: `answer(text)` (streamed in `chunks` when
the client asks for a stream), `tool_call(name, args)` / `tool_calls(...)`,
`call_first_tool(args)` (a call of the first tool offered, under its offered
name), `answer_from_tool(template)` (an answer built from the last tool result
the model was sent), `failure(status, message)` (an HTTP error), or any
callable taking the request body and returning one of these. A call after the
script has run out is answered with HTTP 400 and counted in `exhausted`.

ADK replies are JSON-friendly: a text, `adk_call(...)`, `adk_call_first_tool(args)`,
`adk_stream(...)`, `adk_answer_from_tool(template)`, `adk_error(message)`, or a
list of texts and calls (one response with several parts).

Programs that bind a fixed port run inside `fixed_ports(...)` (tests/fixed_ports.py);
`serve_module(...)` starts a program that serves (a demo MCP server, an A2A
server) and waits until its port accepts connections.
"""

from __future__ import annotations

import contextlib
import dataclasses
import http.server
import itertools
import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any

from bounds import scaled

HERE = pathlib.Path(__file__).resolve().parent
SITE_DIR = HERE / "site"
TESTS_DIR = HERE.parent

# Settings the sitecustomize reads (test-only; nothing in the package knows them).
ADK_SCRIPT_ENV = "VESK_TEST_ADK_SCRIPT"
INHERIT_PATH_ENV = "VESK_TEST_MCP_INHERIT_PYTHONPATH"

# Variables of the developer's own environment that would send a program
# elsewhere than the scripted servers, or hand it real credentials.
_SCRUBBED = (
    "OPENAI_API_KEY",
    "OPENAI_BASE_URL",
    "OPENAI_API_BASE",
    "GOOGLE_API_KEY",
    "GOOGLE_GENAI_USE_VERTEXAI",
    "ZUVO_API_BASE_URL",
    "ZUVO_API_KEY",
    "DEFAULT_MODEL",
    "SENTRY_DSN",
)


# ---------------------------------------------------------------- OpenAI replies


@dataclasses.dataclass
class Reply:
    """One scripted chat completion."""

    text: str | None = None
    calls: list[tuple[str, dict[str, Any]]] = dataclasses.field(default_factory=list)
    chunks: list[str] | None = None  # how the text is streamed; default: word by word
    status: int = 200
    usage: tuple[int, int] = (11, 7)


def answer(text: str, chunks: list[str] | None = None) -> Reply:
    if chunks is not None and "".join(chunks) != text:
        raise ValueError("the chunks must add up to the text")
    return Reply(text=text, chunks=chunks)


def tool_call(name: str, args: dict[str, Any]) -> Reply:
    return Reply(calls=[(name, args)])


def tool_calls(*calls: tuple[str, dict[str, Any]]) -> Reply:
    """Parallel tool calls in one reply."""
    return Reply(calls=list(calls))


def call_first_tool(args: dict[str, Any]) -> Callable[[dict[str, Any]], Reply]:
    """A call of the first tool the request offers, under the name it was offered
    (an MCP tool's name may have been made valid for the provider)."""

    def reply(request: dict[str, Any]) -> Reply:
        return tool_call(offered_tools(request)[0], args)

    return reply


def failure(status: int, message: str) -> Reply:
    """An HTTP error; 4xx statuses other than 408/409/429 are not retried by the client."""
    return Reply(text=message, status=status)


def answer_from_tool(template: str) -> Callable[[dict[str, Any]], Reply]:
    """An answer whose `{result}` is the content of the last tool message sent."""

    def reply(request: dict[str, Any]) -> Reply:
        results = tool_results(request)
        return answer(template.format(result=results[-1] if results else ""))

    return reply


def tool_results(request: dict[str, Any]) -> list[str]:
    """Contents of the tool messages of a chat-completions request, in order."""
    return [_text(m.get("content")) for m in request.get("messages", []) if m.get("role") == "tool"]


def offered_tools(request: dict[str, Any]) -> list[str]:
    """Names of the functions a request offers the model."""
    return [t["function"]["name"] for t in request.get("tools") or []]


def _text(content: Any) -> str:
    if isinstance(content, list):
        return "".join(part.get("text", "") for part in content if isinstance(part, dict))
    return content or ""


class ScriptedOpenAI:
    """An OpenAI chat-completions server on 127.0.0.1 that answers from a script."""

    def __init__(self) -> None:
        self._replies: list[Any] = []
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        self.requests: list[dict[str, Any]] = []
        self.exhausted = 0
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._server.daemon_threads = True
        self.base_url = f"http://127.0.0.1:{self._server.server_address[1]}/v1"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self) -> "ScriptedOpenAI":
        self._thread.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self._server.shutdown()
        self._server.server_close()

    def script(self, *replies: Any) -> None:
        """Sets the replies of the coming model calls, in order."""
        with self._lock:
            self._replies = list(replies)

    def _next(self, request: dict[str, Any]) -> Reply | None:
        with self._lock:
            self.requests.append(request)
            if not self._replies:
                self.exhausted += 1
                return None
            reply = self._replies.pop(0)
        return reply(request) if callable(reply) else reply

    def _handler(self) -> type[http.server.BaseHTTPRequestHandler]:
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: Any) -> None:  # keep test output clean
                pass

            def do_POST(self) -> None:
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"{}")
                if not self.path.rstrip("/").endswith("/chat/completions"):
                    return self._json(404, {"error": {"message": f"unknown path {self.path}"}})
                reply = server._next(body)
                if reply is None:
                    return self._json(400, _error_body("scripted OpenAI server: the script has no reply left"))
                if reply.status != 200:
                    return self._json(reply.status, _error_body(reply.text or "scripted failure"))
                completion_id = f"chatcmpl-{next(server._ids)}"
                if body.get("stream"):
                    return self._stream(body, reply, completion_id)
                self._json(200, _completion(body, reply, completion_id))

            def _json(self, status: int, payload: dict[str, Any]) -> None:
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _stream(self, body: dict[str, Any], reply: Reply, completion_id: str) -> None:
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                for chunk in _stream_chunks(body, reply, completion_id):
                    self.wfile.write(f"data: {json.dumps(chunk)}\n\n".encode())
                    self.wfile.flush()
                self.wfile.write(b"data: [DONE]\n\n")
                self.wfile.flush()
                self.close_connection = True

        return Handler


def _error_body(message: str) -> dict[str, Any]:
    return {"error": {"message": message, "type": "invalid_request_error", "param": None, "code": None}}


def _usage(reply: Reply) -> dict[str, int]:
    prompt, completion = reply.usage
    return {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion}


def _call_entries(reply: Reply) -> list[dict[str, Any]]:
    return [
        {"id": f"call_{i}", "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}
        for i, (name, args) in enumerate(reply.calls, start=1)
    ]


def _finish_reason(reply: Reply) -> str:
    return "tool_calls" if reply.calls else "stop"


def _completion(body: dict[str, Any], reply: Reply, completion_id: str) -> dict[str, Any]:
    message: dict[str, Any] = {"role": "assistant", "content": reply.text}
    if reply.calls:
        message["tool_calls"] = _call_entries(reply)
    return {
        "id": completion_id,
        "object": "chat.completion",
        "created": int(time.time()),
        "model": body.get("model", "scripted"),
        "choices": [{"index": 0, "message": message, "finish_reason": _finish_reason(reply), "logprobs": None}],
        "usage": _usage(reply),
    }


def _stream_chunks(body: dict[str, Any], reply: Reply, completion_id: str) -> Iterator[dict[str, Any]]:
    def chunk(delta: dict[str, Any], finish: str | None = None) -> dict[str, Any]:
        return {
            "id": completion_id,
            "object": "chat.completion.chunk",
            "created": int(time.time()),
            "model": body.get("model", "scripted"),
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish, "logprobs": None}],
        }

    yield chunk({"role": "assistant", "content": ""})
    if reply.text:
        pieces = reply.chunks or [w for w in reply.text.replace(" ", " \0").split("\0") if w]
        for piece in pieces:
            yield chunk({"content": piece})
    for index, entry in enumerate(_call_entries(reply)):
        function = entry["function"]
        yield chunk({"tool_calls": [{"index": index, "id": entry["id"], "type": "function",
                                     "function": {"name": function["name"], "arguments": ""}}]})
        yield chunk({"tool_calls": [{"index": index, "function": {"arguments": function["arguments"]}}]})
    yield chunk({}, _finish_reason(reply))
    if (body.get("stream_options") or {}).get("include_usage"):
        yield {
            "id": completion_id,
            "object": "chat.completion.chunk",
            "created": int(time.time()),
            "model": body.get("model", "scripted"),
            "choices": [],
            "usage": _usage(reply),
        }


# ---------------------------------------------------------------- ADK replies


def adk_call(name: str, args: dict[str, Any] | None = None) -> dict[str, Any]:
    return {"call": name, "args": args or {}}


def adk_call_first_tool(args: dict[str, Any] | None = None) -> dict[str, Any]:
    """A call of the first tool the model is offered, under the name it was offered."""
    return {"call_first_tool": args or {}}


def adk_stream(*chunks: str) -> dict[str, Any]:
    """Partial texts, then the whole text as the final response."""
    return {"stream": list(chunks)}


def adk_answer_from_tool(template: str) -> dict[str, Any]:
    """An answer whose `{result}` is the last function response the model was sent."""
    return {"from_tool": template}


def adk_error(message: str) -> dict[str, Any]:
    """The model call raises RuntimeError(message)."""
    return {"error": message}


# ---------------------------------------------------------------- running programs


@dataclasses.dataclass
class ExampleRun:
    """What one program run printed and how it ended."""

    returncode: int
    stdout: str
    stderr: str
    adk_requests: list[dict[str, Any]]


def program_env(
    openai: ScriptedOpenAI | None = None,
    extra: dict[str, str] | None = None,
    inherit_path_in_mcp: bool = False,
) -> dict[str, str]:
    """The environment of a program: the inherited one without real credentials,
    dummy keys, the scripted OpenAI server's address, and the test site."""
    env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED}
    inherited = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    # The inherited path first, so the developer build and the siblings are found.
    env["PYTHONPATH"] = os.pathsep.join([*inherited, str(SITE_DIR), str(TESTS_DIR)])
    env["OPENAI_API_KEY"] = "sk-test-dummy"
    env["GOOGLE_API_KEY"] = "test-dummy-google-key"
    env["PYTHONUNBUFFERED"] = "1"
    if openai is not None:
        env["OPENAI_BASE_URL"] = openai.base_url
    if inherit_path_in_mcp:
        env[INHERIT_PATH_ENV] = "1"
    env.update(extra or {})
    return env


def run_example(
    name: str,
    *,
    openai: ScriptedOpenAI | None = None,
    adk: list[Any] | None = None,
    adk_model: str = "gemini-2.0-flash",
    env: dict[str, str] | None = None,
    cwd: str | os.PathLike[str] | None = None,
    timeout: float = 180,
) -> ExampleRun:
    """Runs `python -m vesk_agents.examples.<name>` to its end."""
    with tempfile.TemporaryDirectory(prefix="vesk-example-") as scratch:
        full_env = program_env(openai, env, inherit_path_in_mcp=True)
        log_path = pathlib.Path(scratch) / "adk-requests.json"
        if adk is not None:
            script_path = pathlib.Path(scratch) / "adk-script.json"
            script_path.write_text(json.dumps({"model": adk_model, "replies": adk, "log": str(log_path)}))
            full_env[ADK_SCRIPT_ENV] = str(script_path)
        completed = subprocess.run(
            [sys.executable, "-m", f"vesk_agents.examples.{name}"],
            env=full_env,
            cwd=cwd or scratch,
            capture_output=True,
            text=True,
            timeout=scaled(timeout),
        )
        requests = json.loads(log_path.read_text()) if log_path.exists() else []
    return ExampleRun(completed.returncode, completed.stdout, completed.stderr, requests)


def wait_for_port(port: int, process: subprocess.Popen, timeout: float = 60) -> None:
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"the server exited with code {process.returncode} before listening on {port}")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
            return
        time.sleep(0.1)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {timeout} s")


@contextlib.contextmanager
def serve_module(
    name: str,
    port: int,
    args: list[str] = (),
    env: dict[str, str] | None = None,
    *,
    openai: ScriptedOpenAI | None = None,
    adk: list[Any] | None = None,
    adk_model: str = "gemini-2.0-flash",
) -> Iterator[subprocess.Popen]:
    """Starts `python -m vesk_agents.examples.<name> *args` and stops it on leaving.

    Wrap it in `fixed_ports(port)` when the program's port is fixed. The server's
    standard error (its log) is kept in a file and shown when it fails to start;
    `process.log()` reads it so far. `openai` and `adk` script the server's models
    as for `run_example`."""
    with tempfile.TemporaryDirectory(prefix="vesk-server-") as scratch, tempfile.TemporaryFile("w+") as log:
        full_env = program_env(openai, env)
        if adk is not None:
            script_path = pathlib.Path(scratch) / "adk-script.json"
            log_path = pathlib.Path(scratch) / "adk-requests.json"
            script_path.write_text(json.dumps({"model": adk_model, "replies": adk, "log": str(log_path)}))
            full_env[ADK_SCRIPT_ENV] = str(script_path)
        process = subprocess.Popen(
            [sys.executable, "-m", f"vesk_agents.examples.{name}", *args],
            env=full_env,
            stdout=subprocess.DEVNULL,
            stderr=log,
            text=True,
        )

        def read_log() -> str:
            log.seek(0)
            return log.read()

        process.log = read_log
        try:
            try:
                wait_for_port(port, process)
            except RuntimeError as error:
                log.seek(0)
                raise RuntimeError(f"{error}\n--- server log ---\n{log.read()}") from None
            yield process
        finally:
            process.terminate()
            try:
                process.wait(timeout=scaled(10))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def log_messages(stderr: str) -> list[str]:
    """The messages of the JSON log records a program wrote to standard error,
    without their terminal colour codes (other lines are skipped)."""
    messages = []
    for line in stderr.splitlines():
        if not line.startswith("{"):
            continue
        with contextlib.suppress(ValueError):
            record = json.loads(line, strict=False)  # the colour codes are raw control characters
            if isinstance(record, dict) and "message" in record:
                messages.append(re.sub(r"\x1b\[[0-9;]*m", "", str(record["message"])))
    return messages


def run_client_without_server(name: str, port: int) -> ExampleRun:
    """Runs an A2A client program with nothing listening on its server's port and
    checks the failure every such client gives: nothing on standard output, the
    address named on standard error, exit status 1. Returns the run."""
    from fixed_ports import fixed_ports  # tests/ is on the path of every example test

    with fixed_ports(port):
        run = run_example(name, timeout=120)
    assert run.returncode == 1, run.stderr
    assert run.stdout == ""
    assert f"No agent card found at http://localhost:{port}: start its A2A server first." in run.stderr
    return run


def run_server_help(name: str, text: str) -> subprocess.CompletedProcess:
    """Runs an example A2A server program with `--help` and checks its usage line,
    its command text and its two options. Returns the run."""
    run = subprocess.run([sys.executable, "-m", f"vesk_agents.examples.{name}", "--help"],
                         env=program_env(), capture_output=True, text=True, timeout=scaled(120))
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(f"Usage: python -m vesk_agents.examples.{name}")
    assert run.stdout.split("\n\n", 1)[1] == (
        f"  {text}\n\n"
        "Options:\n"
        "  --host TEXT     Host to bind the server to.\n"
        "  --port INTEGER  Port to bind the server to.\n"
        "  --help          Show this message and exit.\n"
    )
    return run
