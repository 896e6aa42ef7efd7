"""JSON-RPC 2.0 conformance of a served agent's A2A application, spoken raw over HTTP on 127.0.0.1.

Run against a graph agent with a scripted stream behind the package's own application, and a
LangGraphReactAgent and a GoogleADKAgent with scripted models served through their `to_a2a`. Every
error reply carries the code JSON-RPC 2.0 (or A2A) gives the fault, and the request's id whenever it
was readable. The two agents are also served with a card that does not stream, which refuses the
methods that need streaming.
"""

import asyncio
import json
import uuid

import httpx
import pytest

from bounds import scaled
import a2a_calls
from scripted_agents import Gate, ScriptedGraphAgent, chunk_event, final_event, reactive_chat_model, status_event
from served_apps import PackageApp, request_handler
from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor

PARSE_ERROR, INVALID_REQUEST, METHOD_NOT_FOUND, INVALID_PARAMS = -32700, -32600, -32601, -32602
TASK_NOT_FOUND, TASK_NOT_CANCELABLE, PUSH_NOT_SUPPORTED, UNSUPPORTED_OPERATION = -32001, -32002, -32003, -32004
CONTENT_TYPE_NOT_SUPPORTED = -32005
ADK_MODEL = "scripted-conformance"


def react_agent():
    """(a LangGraphReactAgent, its scripted model)."""
    from scripted_models import final_answer

    from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent

    model = reactive_chat_model(lambda messages: final_answer("Conformant answer."))
    return LangGraphReactAgent(name="conformance", instruction="Answer.", model=model), model


def scripted_agent(*held):
    """A graph agent that thinks, plays the steps `held` (a Gate the test opens), then answers."""
    return ScriptedGraphAgent.make(lambda q, kw: [status_event("Thinking"), *held, chunk_event("Conformant "),
                                                  final_event("answer.")])


def adk_agent(request):
    """(a GoogleADKAgent over a scripted model, the model's script); the script is dropped after the test."""
    import scripted_adk_models as sam

    from vesk_agents.agent import GoogleADKAgent

    script = sam.use_script(["Conformant answer."] * 100, model=ADK_MODEL)
    request.addfinalizer(sam.clear_scripts)
    return GoogleADKAgent(name="conformance", instruction="Answer.", model=ADK_MODEL), script


@pytest.fixture(params=["scripted graph agent", "react agent", "adk agent"])
def server(request, served):
    if request.param == "react agent":
        return served(react_agent()[0])
    if request.param == "adk agent":
        return served(adk_agent(request)[0])
    return served(PackageApp(LangGraphA2AExecutor(scripted_agent())))


@pytest.fixture(params=["react agent", "adk agent"])
def non_streaming(request, served):
    """A served agent whose card does not stream: (the server, model_calls() -> its model's calls so far)."""
    if request.param == "react agent":
        agent, model = react_agent()
        return served(agent, streaming=False), lambda: len(model.calls)
    agent, script = adk_agent(request)
    return served(agent, streaming=False), lambda: len(script.requests)


def rpc(method, params, request_id=1):
    return {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}


def user_message(text="hello", parts=None, **ids):
    message = {"role": "user", "parts": parts if parts is not None else [{"kind": "text", "text": text}],
               "messageId": str(uuid.uuid4())}
    message.update(ids)
    return message


def assert_error(reply, code, request_id):
    assert reply["jsonrpc"] == "2.0"
    assert "result" not in reply
    assert reply["error"]["code"] == code and isinstance(reply["error"]["message"], str)
    assert reply["id"] == request_id


async def finished_task(server):
    status, items = await a2a_calls.post(server.url, rpc("message/stream", {"message": user_message()}, "s1"),
                                         stream_reply=True)
    assert status == 200
    return items


@pytest.mark.parametrize(
    "body",
    ['{"jsonrpc": "2.0", "id": 1, "method": ', b'{"jsonrpc": "2.0", "id": 1, "method": "tasks/get\xff"}',
     "[" * 100_000 + "]" * 100_000],
    ids=["truncated", "invalid UTF-8", "nesting beyond the parser's depth"],
)
async def test_an_unreadable_body_is_a_parse_error(server, body):
    status, reply = await a2a_calls.post(server.url, body)
    assert status == 200
    assert_error(reply, PARSE_ERROR, None)


@pytest.mark.parametrize(
    ("body", "request_id"),
    [([rpc("tasks/get", {"id": "x"})], None), ("just text", None),
     ({"jsonrpc": "2.0", "method": "tasks/get", "params": {"id": "x"}}, None),
     ({"jsonrpc": "2.0", "id": True, "method": "tasks/get", "params": {"id": "x"}}, None),
     ({"jsonrpc": "2.0", "id": {"n": 1}, "method": "tasks/get", "params": {"id": "x"}}, None),
     ({"jsonrpc": "2.0", "id": 5, "params": {"message": user_message()}}, 5),
     ({"jsonrpc": "2.0", "id": "m", "method": 7, "params": {"id": "x"}}, "m"),
     ({"jsonrpc": "1.0", "id": 6, "method": "tasks/get", "params": {"id": "x"}}, 6),
     ({"id": 8, "method": "tasks/get", "params": {"id": "x"}}, 8),
     ({"jsonrpc": "\ud800", "id": 9, "method": "tasks/get", "params": {"id": "x"}}, 9)],
    ids=["batch", "not an object", "no id", "boolean id", "object id", "no method", "method not a string",
         "wrong version", "no version", "version with a lone surrogate"],
)
async def test_an_invalid_request_is_refused(server, body, request_id):
    _, reply = await a2a_calls.post(server.url, json.dumps(body))
    assert_error(reply, INVALID_REQUEST, request_id)


async def test_a_request_without_method_does_not_run_the_agent(server):
    _, reply = await a2a_calls.post(server.url, {"jsonrpc": "2.0", "id": 5, "params": {"message": user_message()}})
    assert_error(reply, INVALID_REQUEST, 5)
    _, listed = await a2a_calls.post(server.url, rpc("tasks/get", {"id": "none"}, 6))
    assert_error(listed, TASK_NOT_FOUND, 6)


@pytest.mark.parametrize("request_id", [3, "req-3"])
async def test_an_unknown_method_is_not_found(server, request_id):
    _, reply = await a2a_calls.post(server.url, rpc("tasks/unknown", {"id": "x"}, request_id))
    assert_error(reply, METHOD_NOT_FOUND, request_id)
    assert "tasks/unknown" in reply["error"]["message"]


@pytest.mark.parametrize(
    ("method", "params", "named"),
    [("message/send", {"nomessage": True}, "message"),
     ("message/send", {"message": {"role": "user", "messageId": "m"}}, "parts"),
     ("message/send", {"message": user_message(parts=[])}, "parts"),
     ("message/stream", {"message": user_message(parts="hello")}, "parts"),
     ("message/send", {"message": user_message(parts=[{"kind": "text", "text": 5}])}, "text"),
     ("message/send", {"message": user_message(parts=[{"kind": "text", "text": "a"}, {"kind": "image", "url": "u"}])},
      "part 1"),
     ("message/send", {"message": user_message(parts=[{"type": "unsupported_type", "text": "x"}])}, "part 0 has no kind"),
     ("message/send", {"message": user_message(), "configuration": {"historyLength": -1}}, "historyLength"),
     ("message/send", {"message": user_message(), "configuration": {"blocking": "no"}}, "blocking"),
     ("message/send", {"message": user_message(), "configuration": {"historyLength": -(2**64)}}, "historyLength"),
     ("tasks/get", {}, "id"), ("tasks/get", {"id": "x", "historyLength": -2}, "historyLength"),
     ("tasks/get", {"id": "x", "historyLength": -(10**30)}, "historyLength"),
     ("tasks/get", {"id": "x", "historyLength": 2.5}, "historyLength"),
     ("tasks/cancel", {"id": 42}, "id"), ("tasks/resubscribe", [], "params")],
    ids=["no message", "no parts", "empty parts", "parts not a list", "text not a string", "unknown part kind",
         "part without a kind", "negative send history", "blocking not a boolean", "hugely negative send history",
         "get without id", "negative get history", "hugely negative get history", "get history not an integer",
         "cancel with a number id", "params not an object"],
)
async def test_invalid_params_are_refused_with_the_id(server, logged_errors, method, params, named):
    _, reply = await a2a_calls.post(server.url, rpc(method, params, request_id="p1"))
    assert_error(reply, INVALID_PARAMS, "p1")
    assert named in reply["error"]["message"]
    assert logged_errors() == []


# JSON has one number type: an id may be any number, echoed with its value (1.0 or 1, JSON does not
# tell them apart), and a number with a zero fraction is an integer wherever the schema asks for one.
@pytest.mark.parametrize(
    ("request_id", "history", "twin_id", "twin_history"),
    [(1.0, None, 1, None), (100.0, None, 100, None), (-0.0, None, 0, None), (1e300, None, 10**300, None),
     (1.5, None, "x", None), (1, 2.0, 1, 2), (1, 1e30, 1, 10**30)],
    ids=["id 1.0", "id 100.0", "id -0.0", "id 1e300", "fractional id", "history 2.0", "history 1e30"],
)
async def test_a_json_number_is_read_as_its_value(server, request_id, history, twin_id, twin_history):
    task_id = (await finished_task(server))[-1]["result"]["taskId"]
    replies = []
    for rid, length in ((request_id, history), (twin_id, twin_history)):
        params = {"id": task_id} if length is None else {"id": task_id, "historyLength": length}
        _, reply = await a2a_calls.post(server.url, rpc("tasks/get", params, rid))
        replies.append(reply)
    (reply, twin) = replies
    assert reply["id"] == request_id and "result" in reply
    assert {**reply, "id": None} == {**twin, "id": None}
    _, unknown = await a2a_calls.post(server.url, rpc("tasks/get", {"id": "no such task"}, request_id))
    assert_error(unknown, TASK_NOT_FOUND, request_id)


@pytest.mark.parametrize("request_id", [1.0, -0.0, 2.5])
async def test_a_message_sent_or_streamed_under_a_number_id_echoes_it(server, request_id):
    message = user_message(metadata={"temperature": 2.0})
    _, sent = await a2a_calls.post(server.url, rpc("message/send", {"message": message}, request_id))
    assert sent["id"] == request_id and sent["result"]["status"]["state"] == "completed"
    [metadata] = [m["metadata"] for m in sent["result"]["history"] if m["messageId"] == message["messageId"]]
    assert metadata == {"temperature": 2.0} and isinstance(metadata["temperature"], float)
    _, items = await a2a_calls.post(server.url, rpc("message/stream", {"message": user_message()}, request_id),
                                    stream_reply=True)
    assert all(item["id"] == request_id and "result" in item for item in items)
    assert items[-1]["result"]["final"] is True and items[-1]["result"]["status"]["state"] == "completed"


def deep_body(method, levels, where):
    """The JSON text of a request whose free-form `where` ("message" or "params") metadata nests `levels`
    levels (json.dumps would not write the deepest)."""
    if where == "message":
        body = rpc(method, {"message": user_message(metadata="DEEP")}, request_id="d1")
    else:
        body = rpc(method, {"id": "TASK", "metadata": "DEEP"}, request_id="d1")
    return json.dumps(body).replace('"DEEP"', '{"a": ' * (levels - 1) + "{}" + "}" * (levels - 1))


# Free-form values may nest as deep as a reply can carry them; a request deeper than that is refused
# before anything runs, in the same words on every method; one deeper than Python's JSON reader reads
# is a parse error.
@pytest.mark.parametrize(
    ("method", "where", "levels", "code"),
    [("message/send", "message", 150, None), ("message/send", "message", 199, None),
     ("message/stream", "message", 199, None), ("tasks/get", "params", 199, None),
     ("message/send", "message", 300, INVALID_PARAMS), ("message/stream", "message", 300, INVALID_PARAMS),
     ("tasks/get", "params", 300, INVALID_PARAMS), ("message/send", "message", 1200, PARSE_ERROR)],
    ids=["send 150", "send 199", "stream 199", "get 199", "send 300", "stream 300", "get 300", "send 1200"],
)
async def test_deep_free_form_values_are_carried_or_refused_before_any_work(server, method, where, levels,
                                                                            code):
    task_id = (await finished_task(server))[-1]["result"]["taskId"]
    store = request_handler(server).task_store
    before = set(store.tasks)
    body = deep_body(method, levels, where).replace("TASK", task_id)
    streamed = method == "message/stream"
    _, reply = await a2a_calls.post(server.url, body, stream_reply=streamed)
    if code is not None:
        if streamed:
            [reply] = reply
        assert_error(reply, code, None if code == PARSE_ERROR else "d1")
        if code == INVALID_PARAMS:
            path = "params.message.metadata" if where == "message" else "params.metadata"
            assert reply["error"]["message"].startswith(f"Invalid params: {path}")
            assert "256 levels" in reply["error"]["message"]
        assert set(store.tasks) == before
        return
    final = reply[-1]["result"] if streamed else reply["result"]
    assert final["status"]["state"] == "completed"
    if method == "message/send":
        [metadata] = [m["metadata"] for m in final["history"] if m["role"] == "user"]
        depth = 0
        while metadata:
            metadata, depth = metadata["a"], depth + 1
        assert depth == levels - 1


# JSON writes a lone surrogate as the escape \ud800: valid JSON text, but no UTF-8 text. Wherever
# it stands, the request gets its JSON-RPC answer, echoing the id as the client wrote it.
@pytest.mark.parametrize(
    ("body", "code", "request_id"),
    [(rpc("tasks/\ud800", {"id": "x"}), METHOD_NOT_FOUND, 1),
     (rpc("tasks/get", {"id": "x"}, request_id="\ud800"), INVALID_PARAMS, "\ud800"),
     (rpc("tasks/get", {"id": "\udfff"}), INVALID_PARAMS, 1),
     (rpc("message/send", {"message": user_message(parts=[{"kind": "\ud800", "text": "x"}])}), INVALID_PARAMS, 1),
     (rpc("message/send", {"message": user_message("hello \ud800")}), INVALID_PARAMS, 1),
     (rpc("message/stream", {"message": user_message("hello \ud800")}), INVALID_PARAMS, 1)],
    ids=["method", "id", "task id", "part kind", "sent text", "streamed text"],
)
async def test_a_lone_surrogate_anywhere_gets_a_json_rpc_answer(server, caplog, logged_errors, body, code,
                                                                request_id):
    status, reply = await a2a_calls.post(server.url, json.dumps(body))
    assert status == 200
    assert_error(reply, code, request_id)
    assert logged_errors() == []
    for record in caplog.records:  # every line can be written as UTF-8
        record.getMessage().encode()


# JSON text may be UTF-8, UTF-16 or UTF-32, with or without a byte-order mark ("utf-16" and
# "utf-32" write one, the -le/-be codecs none), as json.loads reads it. A body in any of them is
# answered as its UTF-8 form is, as the SDK's own application answers it, never with HTTP 500.
ENCODINGS = ["utf-8-sig", "utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-32-le", "utf-32-be"]


@pytest.mark.parametrize("encoding", ENCODINGS)
async def test_a_body_in_any_json_encoding_is_read_as_json_reads_it(served, encoding):
    ours = served(PackageApp(LangGraphA2AExecutor(scripted_agent())))
    sdks = served(LangGraphA2AExecutor(scripted_agent()))
    requests = [(rpc("tasks/get", {"id": "none"}, "g1"), TASK_NOT_FOUND),
                (rpc("tasks/get", {"id": 7}, "g2"), INVALID_PARAMS),
                (rpc("message/send", {"message": user_message(parts=[{"kind": "text", "text": 5}])}, "g3"),
                 INVALID_PARAMS)]
    for body, code in requests:
        status, reply = await a2a_calls.post(ours.url, json.dumps(body).encode(encoding))
        assert status == 200
        assert_error(reply, code, body["id"])
        # The SDK's application reads the same body (it refuses invalid params as an invalid request
        # without the id).
        status, reply = await a2a_calls.post(sdks.url, json.dumps(body).encode(encoding))
        assert status == 200 and reply["error"]["code"] in (code, INVALID_REQUEST)
    # A valid message is served; its text arrives as it was written.
    status, reply = await a2a_calls.post(
        ours.url, json.dumps(rpc("message/send", {"message": user_message("héllo ✓")}, "s1")).encode(encoding))
    assert status == 200 and reply["id"] == "s1"
    assert reply["result"]["status"]["state"] == "completed"
    assert reply["result"]["history"][0]["parts"][0]["text"] == "héllo ✓"


@pytest.mark.parametrize(
    ("method", "params", "code"),
    [("tasks/unknown", {"id": "x"}, METHOD_NOT_FOUND), ("tasks/get", {}, INVALID_PARAMS),
     ("message/send", {"message": user_message(parts=[])}, INVALID_PARAMS),
     ("message/send", {"message": user_message()}, INVALID_REQUEST)],
    ids=["unknown method", "params of the wrong shape", "message without parts", "valid but for the id"],
)
async def test_a_request_without_id_is_checked_as_any_request(server, method, params, code):
    _, reply = await a2a_calls.post(server.url, {"jsonrpc": "2.0", "method": method, "params": params})
    assert_error(reply, code, None)


@pytest.mark.parametrize(
    ("method", "params"),
    [("tasks/pushNotificationConfig/set", {"taskId": "t-1", "pushNotificationConfig": {"url": "http://127.0.0.1:9/"}}),
     ("tasks/pushNotificationConfig/get", {"id": "t-1"}), ("tasks/pushNotificationConfig/list", {"id": "t-1"}),
     ("tasks/pushNotificationConfig/delete", {"id": "t-1", "pushNotificationConfigId": "c-1"})],
    ids=["set", "get", "list", "delete"],
)
async def test_push_notifications_are_not_supported_by_a_card_without_them(server, caplog, method, params):
    _, reply = await a2a_calls.post(server.url, rpc(method, params, request_id="push"))
    assert_error(reply, PUSH_NOT_SUPPORTED, "push")
    assert "\n" not in reply["error"]["message"]
    assert [r.getMessage() for r in caplog.records if r.levelname in ("ERROR", "CRITICAL") or r.exc_info] == []


@pytest.mark.parametrize(
    "part",
    [{"kind": "file", "file": {"bytes": "iVBORw0K", "mimeType": "image/png"}},
     {"kind": "file", "file": {"uri": "https://example.com/a.bin"}},
     {"kind": "data", "data": {"x": 1}}],
    ids=["image", "file without a MIME type", "data"],
)
async def test_a_part_outside_the_cards_input_modes_is_refused(server, part):
    message = user_message(parts=[{"kind": "text", "text": "look"}, part])
    for method in ("message/send", "message/stream"):
        _, reply = await a2a_calls.post(server.url, rpc(method, {"message": message}, request_id=method))
        assert_error(reply, CONTENT_TYPE_NOT_SUPPORTED, method)
        assert reply["error"]["message"].startswith(f"Message part 1 ({part['kind']}")
        assert "input modes: text" in reply["error"]["message"]


async def test_parts_inside_the_cards_input_modes_are_served(served):
    server = served(PackageApp(LangGraphA2AExecutor(scripted_agent()), input_modes=["text/plain", "image/*"]))
    accepted = [{"kind": "file", "file": {"bytes": "iVBORw0K", "mimeType": "image/png"}},
                {"kind": "file", "file": {"uri": "https://example.com/a.bin"}}]
    for part in accepted:
        message = user_message(parts=[{"kind": "text", "text": "look"}, part])
        _, reply = await a2a_calls.post(server.url, rpc("message/send", {"message": message}))
        assert reply["result"]["status"]["state"] == "completed"
    refused = user_message(parts=[{"kind": "text", "text": "look"},
                                  {"kind": "file", "file": {"bytes": "JVBERi0x", "mimeType": "application/pdf"}}])
    _, reply = await a2a_calls.post(server.url, rpc("message/send", {"message": refused}, 2))
    assert_error(reply, CONTENT_TYPE_NOT_SUPPORTED, 2)
    assert "(file, application/pdf)" in reply["error"]["message"]


@pytest.mark.parametrize("method", ["tasks/get", "tasks/cancel"])
async def test_an_unknown_task_is_not_found(server, method):
    _, reply = await a2a_calls.post(server.url, rpc(method, {"id": str(uuid.uuid4())}, request_id=7))
    assert_error(reply, TASK_NOT_FOUND, 7)


async def test_a_stream_has_exactly_one_final_update_and_it_is_last(server):
    items = await finished_task(server)
    assert all(item["jsonrpc"] == "2.0" and item["id"] == "s1" and "result" in item for item in items)
    finals = [i for i, item in enumerate(items) if item["result"].get("final") is True]
    assert finals == [len(items) - 1]
    last = items[-1]["result"]
    assert (last["kind"], last["status"]["state"]) == ("status-update", "completed")
    task_ids = {item["result"].get("taskId") for item in items}
    assert len(task_ids) == 1
    answer = "".join(p["text"] for item in items if item["result"]["kind"] == "artifact-update"
                     for p in item["result"]["artifact"]["parts"])
    assert answer.endswith("answer.")
    json.dumps(items)  # the whole reply is plain JSON


@pytest.mark.parametrize("method", ["message/send", "message/stream", "tasks/resubscribe"])
async def test_a_request_to_a_finished_task_is_refused_naming_its_state_as_the_wire_does(server, method):
    items = await finished_task(server)
    task_id = items[-1]["result"]["taskId"]
    context_id = items[-1]["result"]["contextId"]
    if method == "tasks/resubscribe":
        params = {"id": task_id}
    else:
        params = {"message": user_message("once more", taskId=task_id, contextId=context_id)}
    _, reply = await a2a_calls.post(server.url, rpc(method, params, request_id=9), stream_reply=method != "message/send")
    if method != "message/send":
        [reply] = reply  # a streamed request refused before any event: its one reply
    assert_error(reply, INVALID_PARAMS, 9)
    assert reply["error"]["message"] == f"Task {task_id} is in terminal state: completed"


async def not_streamed_reply(server, method, params):
    """The reply to a request a client that streams would send: (its content type, the JSON reply)."""
    async with httpx.AsyncClient(timeout=scaled(30)) as http:
        response = await http.post(server.url, json=rpc(method, params, request_id="ns"),
                                   headers={"Accept": "text/event-stream"})
    assert response.status_code == 200
    return response.headers["content-type"], response.json()


@pytest.mark.parametrize(
    ("method", "task", "instead"),
    [("message/stream", None, "message/send"), ("tasks/resubscribe", "known", "tasks/get"),
     ("tasks/resubscribe", "unknown", "tasks/get")],
    ids=["streamed message", "resubscription to a known task", "resubscription to an unknown task"],
)
async def test_a_card_that_does_not_stream_refuses_the_streamed_methods(non_streaming, method, task, instead):
    server, model_calls = non_streaming
    store = request_handler(server).task_store
    params = {"message": user_message()}
    if task == "known":
        _, sent = await a2a_calls.post(server.url, rpc("message/send", {"message": user_message()}, "sent"))
        assert sent["result"]["status"]["state"] == "completed"
        params = {"id": sent["result"]["id"]}
    elif task == "unknown":
        params = {"id": str(uuid.uuid4())}
    calls, stored = model_calls(), {i: t.model_dump() for i, t in store.tasks.items()}

    content_type, reply = await not_streamed_reply(server, method, params)
    assert content_type == "application/json"
    assert_error(reply, UNSUPPORTED_OPERATION, "ns")
    message = reply["error"]["message"]
    assert "does not stream" in message and instead in message and message.endswith(".")
    assert "code=" not in message and "data=" not in message and "\n" not in message
    # Nothing was run or stored for it.
    assert model_calls() == calls
    assert {i: t.model_dump() for i, t in store.tasks.items()} == stored


async def test_the_finished_task_can_be_read_back(server):
    items = await finished_task(server)
    task_id = items[-1]["result"]["taskId"]
    _, reply = await a2a_calls.post(server.url, rpc("tasks/get", {"id": task_id}, request_id=11))
    assert reply["id"] == 11 and reply["result"]["id"] == task_id
    assert reply["result"]["status"]["state"] == "completed"


async def test_a_finished_task_is_not_cancelable_and_stays_as_it_was(server):
    items = await finished_task(server)
    task_id = items[-1]["result"]["taskId"]
    _, before = await a2a_calls.post(server.url, rpc("tasks/get", {"id": task_id}))
    for request_id in (12, 13):  # a second cancel finds the task just as unchanged
        _, reply = await a2a_calls.post(server.url, rpc("tasks/cancel", {"id": task_id}, request_id=request_id))
        assert_error(reply, TASK_NOT_CANCELABLE, request_id)
        assert "completed" in reply["error"]["message"]
    _, after = await a2a_calls.post(server.url, rpc("tasks/get", {"id": task_id}))
    assert after["result"] == before["result"]


async def read_until(server, task_id, state):
    """Reads the task (bounded) until it is in `state`: (the states read, the last task read)."""
    states = []
    for _ in range(500):
        _, got = await a2a_calls.post(server.url, rpc("tasks/get", {"id": task_id}))
        states.append(got["result"]["status"]["state"])
        if states[-1] == state:
            break
        await asyncio.sleep(0.02)
    return states, got["result"]


async def test_a_non_blocking_send_answers_at_once_and_goes_on_working(served):
    gate = Gate()  # holds the agent after its first step until the test has seen the task working
    server = served(PackageApp(LangGraphA2AExecutor(scripted_agent(gate))))
    params = {"message": user_message(), "configuration": {"blocking": False}}
    _, reply = await a2a_calls.post(server.url, rpc("message/send", params, request_id="nb"))
    assert reply["id"] == "nb"
    task = reply["result"]
    assert task["kind"] == "task" and task["status"]["state"] in ("submitted", "working")
    await gate.reached.wait()
    held, _ = await read_until(server, task["id"], "working")
    assert set(held) <= {"submitted", "working"} and held[-1] == "working"
    gate.open()
    states, done = await read_until(server, task["id"], "completed")
    assert states[-1] == "completed"
    assert done["artifacts"][0]["parts"][-1]["text"].endswith("answer.")
