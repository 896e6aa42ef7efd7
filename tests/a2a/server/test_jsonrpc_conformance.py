"""JSON-RPC conformance of a served agent's A2A application, spoken raw over HTTP on 127.0.0.1.

Run against a graph agent with a scripted stream and, once it is part of the build, a
LangGraphReactAgent with a scripted model, both behind the executor of graph agents.

The A2A SDK (0.2.x) answers a request whose method is unknown, or whose params do not fit the
method, as an invalid request (-32600) without echoing its id, since it validates the whole
request body against its request union at once; these tests hold the served application to that.
"""

import json
import uuid

import pytest

import a2a_calls
from scripted_agents import ScriptedGraphAgent, chunk_event, final_event, reactive_chat_model, status_event
from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor

PARSE_ERROR, INVALID_REQUEST, METHOD_NOT_FOUND, INVALID_PARAMS = -32700, -32600, -32601, -32602
TASK_NOT_FOUND = -32001


def react_agent():
    from scripted_models import final_answer

    from vesk_agents.agent.langgraph_react_agent import LangGraphReactAgent

    model = reactive_chat_model(lambda messages: final_answer("Conformant answer."))
    return LangGraphReactAgent(name="conformance", instruction="Answer.", model=model)


@pytest.fixture(params=["scripted graph agent", "react agent"])
def server(request, served):
    if request.param == "react agent":
        return served(react_agent())
    agent = ScriptedGraphAgent.make(lambda q, kw: [status_event("Thinking"), chunk_event("Conformant "),
                                                   final_event("answer.")])
    return served(LangGraphA2AExecutor(agent))


def rpc(method, params, request_id=1):
    return {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}


def user_message(text="hello", **ids):
    message = {"role": "user", "parts": [{"kind": "text", "text": text}], "messageId": str(uuid.uuid4())}
    message.update(ids)
    return message


def assert_error(reply, codes, request_id=None):
    assert reply["jsonrpc"] == "2.0"
    assert "result" not in reply
    assert reply["error"]["code"] in codes and isinstance(reply["error"]["message"], str)
    if request_id is not None:
        assert reply["id"] == request_id


async def finished_task(server):
    status, items = await a2a_calls.post(server.url, rpc("message/stream", {"message": user_message()}, "s1"),
                                         stream_reply=True)
    assert status == 200
    return items


async def test_malformed_json_is_a_parse_error(server):
    status, reply = await a2a_calls.post(server.url, '{"jsonrpc": "2.0", "id": 1, "method": ')
    assert status == 200
    assert_error(reply, {PARSE_ERROR})


async def test_an_unknown_method_is_refused(server):
    _, reply = await a2a_calls.post(server.url, rpc("tasks/unknown", {"id": "x"}))
    assert_error(reply, {METHOD_NOT_FOUND, INVALID_REQUEST})


@pytest.mark.parametrize(
    ("method", "params"),
    [("message/send", {"nomessage": True}), ("message/send", {"message": {"role": "user"}}),
     ("tasks/get", {}), ("tasks/cancel", {"id": 42})],
    ids=["no message", "message without parts", "get without id", "cancel with a number id"],
)
async def test_bad_params_are_refused(server, method, params):
    _, reply = await a2a_calls.post(server.url, rpc(method, params))
    assert_error(reply, {INVALID_PARAMS, INVALID_REQUEST})


@pytest.mark.parametrize("method", ["tasks/get", "tasks/cancel"])
async def test_an_unknown_task_is_not_found(server, method):
    _, reply = await a2a_calls.post(server.url, rpc(method, {"id": str(uuid.uuid4())}, request_id=7))
    assert_error(reply, {TASK_NOT_FOUND}, request_id=7)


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


async def test_a_message_to_a_finished_task_is_refused(server):
    items = await finished_task(server)
    task_id = items[-1]["result"]["taskId"]
    context_id = items[-1]["result"]["contextId"]
    again = user_message("once more", taskId=task_id, contextId=context_id)
    _, reply = await a2a_calls.post(server.url, rpc("message/send", {"message": again}, request_id=9))
    assert_error(reply, {INVALID_PARAMS}, request_id=9)
    assert "terminal state" in reply["error"]["message"]
    _, streamed = await a2a_calls.post(server.url, rpc("message/stream", {"message": again}, request_id=10),
                                       stream_reply=True)
    [only] = streamed
    assert_error(only, {INVALID_PARAMS}, request_id=10)


async def test_the_finished_task_can_be_read_back(server):
    items = await finished_task(server)
    task_id = items[-1]["result"]["taskId"]
    _, reply = await a2a_calls.post(server.url, rpc("tasks/get", {"id": task_id}, request_id=11))
    assert reply["id"] == 11 and reply["result"]["id"] == task_id
    assert reply["result"]["status"]["state"] == "completed"
