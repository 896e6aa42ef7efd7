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

// A JSON-RPC error reply in the stream says why the remote refused or failed;
// it yields no result, but leaves a trace in the log.
void log_error_reply(const Args& a, py::handle root) {
    py::object error = rt::attr_or_none(root, "error");
    py::object code = error.is_none() ? py::object(py::none()) : rt::attr_or_none(error, "code");
    py::object text = error.is_none() ? py::object(py::none()) : rt::attr_or_none(error, "message");
    a.global("logger").attr("warning")(
        concat({rt::name("Skipping error reply from remote agent (code "), code, rt::name("): "), text}));
}

// _stream_and_process_messages(agent_card, request, artifact_tracker,
// metadata_time_tracker, kwargs): the HTTP client is open as an async context
// for the whole reply and closed however the reply ends, the consumer's early
// close included.
rt::AsyncGen stream_and_process_messages(Args a) {
    py::object connector = a.global("A2AConnector");
    py::object options = get(a[4], "http_kwargs", py::dict());
    py::object http_client = call_with_mapping(a.global("httpx").attr("AsyncClient"), options);
    py::object entered = co_await http_client.attr("__aenter__")();

    py::object replies;
    std::exception_ptr failure;
    try {
        py::object client =
            rt::call(a.global("A2AClient"), {}, {{"httpx_client", entered}, {"agent_card", a[0]}});
        replies = client.attr("send_message_streaming")(a[1]);
        py::object success_type = a.global("SendStreamingMessageSuccessResponse");
        for (;;) {
            py::object item = co_await rt::anext(replies);
            if (item.is(rt::exhausted())) break;
            py::object root = item.attr("root");
            if (!rt::isinstance(root, success_type)) {
                log_error_reply(a, root);
                continue;
            }
            py::object response = connector.attr("_process_stream_chunk")(root.attr("result"), a[2]);
            if (!rt::truthy(response)) continue;
            response = a[3].attr("update_response_metadata")(response);
            response = connector.attr("_normalize_metadata_enums")(response);
            co_yield response;
        }
    } catch (...) {
        failure = std::current_exception();
    }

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
                    "Send the request and yield one result dictionary per useful reply item.");
}

}  // namespace vesk_agents::utils::a2a_connector
