// Request building and transport: the one streamed message request of a call,
// sent over a fresh HTTP client and A2A client, its reply read item by item.
#include <exception>

#include "groups.hpp"
#include "vesk_agents/utils/json_writer.hpp"

namespace vesk_agents::utils::a2a_connector {
namespace {

using rt::Args;
using rt::Param;

// _create_message_payload(message, task_id=None, context_id=None)
py::object create_message_payload(Args& a) {
    py::object message = a[0];
    // A dictionary (or any other value) travels as its JSON text, written as
    // json.dumps does with its standard settings.
    py::object text = PyUnicode_Check(message.ptr()) ? message : py::object(vesk::json::dumps(message, {}));

    py::list parts;
    parts.append(make_dict({{"type", rt::name("text")}, {"text", text}}));
    py::object message_id = py::str(a.global("uuid").attr("uuid4")());
    py::dict body = make_dict({{"role", rt::name("user")}, {"parts", parts}, {"messageId", message_id}});
    if (rt::truthy(a[1])) set_item(body, "taskId", a[1]);
    if (rt::truthy(a[2])) set_item(body, "contextId", a[2]);
    return make_dict({{"message", body}});
}

// _create_a2a_client(agent_card, http_kwargs=None): the caller owns (opens
// and closes) the HTTP client.
py::object create_a2a_client(Args& a) {
    py::object async_client = a.global("httpx").attr("AsyncClient");
    py::object http_client = rt::truthy(a[1]) ? call_with_mapping(async_client, a[1]) : async_client();
    py::object client =
        rt::call(a.global("A2AClient"), {}, {{"httpx_client", http_client}, {"agent_card", a[0]}});
    return py::make_tuple(http_client, client);
}

// _create_streaming_request(message, kwargs)
py::object create_streaming_request(Args& a) {
    py::object kwargs = a[1];
    py::object payload = a.global("A2AConnector")
                             .attr("_create_message_payload")(a[0], get(kwargs, "task_id"), get(kwargs, "context_id"));
    // Without the option an empty dictionary is sent; an explicit None stays None.
    py::object metadata =
        rt::contains(kwargs, rt::name("metadata")) ? py::object(kwargs[rt::name("metadata")]) : py::dict();

    py::object request_id = py::str(a.global("uuid").attr("uuid4")());
    py::dict fields;
    if (PyDict_Merge(fields.ptr(), payload.ptr(), 1) < 0) throw py::error_already_set();
    set_item(fields, "metadata", metadata);
    py::object params = call_with_mapping(a.global("MessageSendParams"), fields);
    return rt::call(a.global("SendStreamingMessageRequest"), {}, {{"id", request_id}, {"params", params}});
}

// A JSON-RPC error reply in the stream says why the remote refused or failed:
// it ends the reply as an error result with the server's code and message.
py::object error_reply_result(const Args& a, py::handle root) {
    py::object error = rt::attr_or_none(root, "error");
    py::object code = error.is_none() ? py::object(py::none()) : rt::attr_or_none(error, "code");
    py::object text = error.is_none() ? py::object(py::none()) : rt::attr_or_none(error, "message");
    a.global("logger").attr("warning")(
        concat({rt::name("Error reply from remote agent (code "), code, rt::name("): "), text}));
    py::object result = a.global("A2AConnector")
                            .attr("_create_error_response")(rt::name("remote_error"),
                                                            concat({rt::name("Remote agent error "), code,
                                                                    rt::name(": "), text}));
    discard_key(result, "message");
    return result;
}

// What the raw reply has said so far: its task, its last state and text,
// and whether a final event came (a final status update, a task in a state
// that ends the exchange, or a message).
struct ReplyProgress {
    py::object task_id = py::str(""), context_id = py::str(""), state = py::str("unknown"), text = py::str("");
    bool finished = false, received = false;

    void note(const Args& a, py::handle result) {
        received = true;
        py::object task_id_here = rt::attr_or_none(result, "taskId");
        if (task_id_here.is_none() && rt::isinstance(result, a.global("Task"))) task_id_here = result.attr("id");
        if (rt::truthy(task_id_here)) task_id = task_id_here;
        py::object context_here = rt::attr_or_none(result, "contextId");
        if (rt::truthy(context_here)) context_id = context_here;
        if (rt::isinstance(result, a.global("Message"))) {
            finished = true;
            return;
        }
        py::object status = rt::attr_or_none(result, "status");
        if (status.is_none()) return;
        py::object current = status.attr("state");
        state = current.attr("value");
        py::object message = rt::attr_or_none(status, "message");
        if (rt::truthy(message)) {
            py::object said = join_lines(part_texts(a, message.attr("parts")));
            if (rt::truthy(said)) text = said;
        }
        if (is_ending_state(a, current) || rt::truthy(rt::attr_or_none(result, "final"))) finished = true;
    }
};

// The error result of a reply that ended before its task did: it keeps the
// task's ids, its last state and text and the artifacts collected so far. A
// reply with nothing in it received no response.
py::object unfinished_result(const Args& a, const ReplyProgress& progress, py::handle artifact_tracker) {
    if (!progress.received) {
        py::object result =
            a.global("A2AConnector").attr("_create_error_response")(rt::name("error"), rt::name("No response received"));
        discard_key(result, "message");
        return result;
    }
    py::str reason = concat({rt::name("The remote task did not finish: its reply ended in state "), progress.state,
                             rt::name(" without a final event.")});
    if (rt::truthy(progress.text)) reason = concat({reason, rt::name(" Last update: "), progress.text});
    py::object result =
        a.global("A2AConnector").attr("_create_error_response")(rt::name("remote_task_unfinished"), reason);
    set_item(result, "task_state", progress.state);
    set_item(result, "task_id", progress.task_id);
    set_item(result, "context_id", progress.context_id);
    set_item(result, "artifacts", py::list(get(artifact_tracker, "collected_artifacts", py::list())));
    discard_key(result, "message");
    return result;
}

// The timeout of the call: the HTTP options' own (None waits for ever), else
// 30 seconds. It bounds connecting and each wait for more of the reply.
py::object call_timeout(py::handle options) {
    if (rt::contains(options, rt::name("timeout"))) return options[rt::name("timeout")];
    return py::float_(30.0);
}

// The error of httpx's class `kind` behind a failure: the failure itself or,
// when the SDK wrapped it, its cause; None when there is none.
py::object httpx_error(py::handle failure, py::handle kind) {
    if (rt::isinstance(failure, kind)) return py::reinterpret_borrow<py::object>(failure);
    py::object cause = rt::attr_or_none(failure, "__cause__");
    return rt::isinstance(cause, kind) ? cause : py::object(py::none());
}

// A time-out while sending or reading, however the SDK wrapped it, as a
// TimeoutError naming the wait that expired; a failed connection as a
// ConnectionError naming the agent and its address, which httpx's own text
// ("All connection attempts failed") does not.
void as_transport_error(std::exception_ptr& failure, py::handle card, py::handle timeout) {
    // The exception types of httpx itself, whatever client the module global offers.
    py::object httpx = rt::import("httpx");
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        py::object timed_out = httpx_error(e.value(), httpx.attr("TimeoutException"));
        py::object refused = timed_out.is_none() ? httpx_error(e.value(), httpx.attr("ConnectError")) : py::none();
        if (timed_out.is_none() && refused.is_none()) return;
        try {
            if (!refused.is_none()) {
                rt::raise_from(PyExc_ConnectionError,
                               std::string(concat({rt::name("Cannot reach the remote agent '"), card.attr("name"),
                                                   rt::name("' at "), card.attr("url"), rt::name(": "), refused})),
                               e);
            }
            bool connecting = rt::isinstance(timed_out, httpx.attr("ConnectTimeout"));
            py::str text = connecting ? concat({rt::name("Timed out after "), timeout,
                                                rt::name(" s connecting to the remote agent at "), card.attr("url")})
                                      : concat({rt::name("Timed out after "), timeout,
                                                rt::name(" s waiting for the remote agent at "), card.attr("url"),
                                                rt::name(" to send more of its reply")});
            rt::raise_from(PyExc_TimeoutError, std::string(text), e);
        } catch (...) {
            failure = std::current_exception();
        }
    } catch (...) {
    }
}

// _raise_for_http_status(response): a response hook; an HTTP error status is
// reported as itself, not as the malformed event stream it also is.
rt::Coro raise_for_http_status(Args a) {
    py::object response = a[0];
    py::object status = response.attr("status_code");
    if (status.cast<int>() >= 400) {
        rt::raise(a.global("A2AClientHTTPError")(status, response.attr("reason_phrase")));
    }
    co_return py::none();
}

// _stream_and_process_messages(agent_card, request, artifact_tracker,
// metadata_time_tracker, kwargs): the HTTP client is open as an async context
// for the whole reply and closed however the reply ends, the consumer's early
// close included.
rt::AsyncGen stream_and_process_messages(Args a) {
    py::object connector = a.global("A2AConnector");
    py::object options = get(a[4], "http_kwargs", py::dict());
    py::object http_client = call_with_mapping(a.global("httpx").attr("AsyncClient"), options);
    py::object timeout = call_timeout(options);
    py::object entered = co_await http_client.attr("__aenter__")();

    py::object replies;
    std::exception_ptr failure;
    ReplyProgress progress;
    bool refused = false;
    try {
        py::object hooks = rt::attr_or_none(entered, "event_hooks");
        if (!hooks.is_none()) {
            hooks[rt::name("response")].attr("append")(connector.attr("_raise_for_http_status"));
        }
        py::object client =
            rt::call(a.global("A2AClient"), {}, {{"httpx_client", entered}, {"agent_card", a[0]}});
        // The SDK's streaming call waits for ever unless told otherwise.
        replies = client.attr("send_message_streaming")(a[1], py::arg("http_kwargs") = make_dict({{"timeout", timeout}}));
        py::object success_type = a.global("SendStreamingMessageSuccessResponse");
        for (;;) {
            py::object item = co_await rt::anext(replies);
            if (item.is(rt::exhausted())) break;
            py::object root = item.attr("root");
            if (!rt::isinstance(root, success_type)) {
                refused = true;
                co_yield error_reply_result(a, root);
                break;
            }
            py::object result = root.attr("result");
            progress.note(a, result);
            py::object response = connector.attr("_process_stream_chunk")(result, a[2]);
            if (!rt::truthy(response)) continue;
            response = a[3].attr("update_response_metadata")(response);
            response = connector.attr("_normalize_metadata_enums")(response);
            co_yield response;
        }
        if (!refused && !progress.finished) co_yield unfinished_result(a, progress, a[2]);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) as_transport_error(failure, a[0], timeout);

    // The SDK's stream holds the open SSE response: release it before the
    // client goes. A failure while closing counts only when nothing failed before.
    if (replies) {
        try {
            co_await replies.attr("aclose")();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    py::tuple info = rt::exc_info(failure);
    try {
        co_await http_client.attr("__aexit__")(info[0], info[1], info[2]);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    co_return;
}

}  // namespace

void define_transport(rt::ClassBuilder& c) {
    c.static_method("_create_message_payload", {Param("message"), Param("task_id", py::none()),
                                                Param("context_id", py::none())},
                    create_message_payload, "Build the user message payload of one request.");
    c.static_method("_create_a2a_client", {Param("agent_card"), Param("http_kwargs", py::none())}, create_a2a_client,
                    "Make an HTTP client and an A2A client for the agent card; the caller closes the HTTP client.");
    c.static_method("_create_streaming_request", {Param("message"), Param("kwargs")}, create_streaming_request,
                    "Build the streamed message request from the message and the call options.");
    c.static_method("_stream_and_process_messages",
                    {Param("agent_card"), Param("request"), Param("artifact_tracker"),
                     Param("metadata_time_tracker"), Param("kwargs")},
                    stream_and_process_messages,
                    "Send the request and yield one result dictionary per useful reply item.\n\n"
                    "A JSON-RPC error reply, or a reply that ends before its task does, ends with an error result.");
    c.static_method("_raise_for_http_status", {Param("response")}, raise_for_http_status,
                    "Response hook: raise A2AClientHTTPError for an HTTP error status.", py::none());
}

}  // namespace vesk_agents::utils::a2a_connector
