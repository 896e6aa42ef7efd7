// Request building and transport: the one message request of a call, sent
// over a fresh HTTP client and A2A client. To a server whose card says it
// streams, the request is message/stream and its reply is read item by item;
// to any other, it is a blocking message/send, whose task is read again with
// tasks/get until it ends (tasks are read in task_reading.cpp).
#include <algorithm>
#include <exception>
#include <limits>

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

// The fields of MessageSendParams from the message and the call options.
py::dict send_params_fields(const Args& a, py::handle message, py::handle kwargs) {
    py::object payload = a.global("A2AConnector")
                             .attr("_create_message_payload")(message, get(kwargs, "task_id"), get(kwargs, "context_id"));
    // Without the option an empty dictionary is sent; an explicit None stays None.
    py::object metadata =
        rt::contains(kwargs, rt::name("metadata")) ? py::object(kwargs[rt::name("metadata")]) : py::dict();
    py::dict fields;
    if (PyDict_Merge(fields.ptr(), payload.ptr(), 1) < 0) throw py::error_already_set();
    set_item(fields, "metadata", metadata);
    return fields;
}

// _create_streaming_request(message, kwargs)
py::object create_streaming_request(Args& a) {
    py::dict fields = send_params_fields(a, a[0], a[1]);
    py::object request_id = py::str(a.global("uuid").attr("uuid4")());
    py::object params = call_with_mapping(a.global("MessageSendParams"), fields);
    return rt::call(a.global("SendStreamingMessageRequest"), {}, {{"id", request_id}, {"params", params}});
}

// Appends each of `modes` (None for none) that `accepted` does not hold yet;
// `seen` holds the modes appended, so a card of many skills costs time linear
// in its size. A mode that cannot be hashed is looked for in the list.
void add_modes(py::list& accepted, py::handle seen, py::handle modes) {
    if (!rt::truthy(modes)) return;
    for (py::handle mode : modes) {
        int found = PySet_Contains(seen.ptr(), mode.ptr());
        if (found < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            if (!rt::contains(accepted, mode)) accepted.append(mode);
            continue;
        }
        if (found) continue;
        if (PySet_Add(seen.ptr(), mode.ptr()) < 0) throw py::error_already_set();
        accepted.append(mode);
    }
}

// The output modes a request names as those the client reads: every mode the
// card says its agent answers in (its default output modes, then its
// skills'), then plain text and JSON data, each once. The client reads text,
// data and files alike, so whatever the agent sends is welcome.
py::list accepted_output_modes(py::handle card) {
    py::list accepted;
    py::object seen = py::reinterpret_steal<py::object>(PySet_New(nullptr));
    if (!seen) throw py::error_already_set();
    if (!card.is_none()) {
        add_modes(accepted, seen, rt::attr_or_none(card, "defaultOutputModes"));
        py::object skills = rt::attr_or_none(card, "skills");
        if (rt::truthy(skills)) {
            for (py::handle skill : skills) add_modes(accepted, seen, rt::attr_or_none(skill, "outputModes"));
        }
    }
    add_modes(accepted, seen, py::make_tuple(rt::name("text/plain"), rt::name("application/json")));
    return accepted;
}

// _create_send_request(message, kwargs, agent_card=None): the same message,
// ids and metadata as the streamed request, asking the server to answer once
// the task is done. A2A's schema requires a configuration to name the output
// modes the client accepts: servers that check requests refuse one without.
py::object create_send_request(Args& a) {
    py::dict fields = send_params_fields(a, a[0], a[1]);
    set_item(fields, "configuration",
             make_dict({{"acceptedOutputModes", accepted_output_modes(a[2])}, {"blocking", Py_True}}));
    py::object request_id = py::str(a.global("uuid").attr("uuid4")());
    py::object params = call_with_mapping(a.global("MessageSendParams"), fields);
    return rt::call(a.global("SendMessageRequest"), {}, {{"id", request_id}, {"params", params}});
}

// What the raw reply has said so far: its task, its last state and text,
// whether the task has ended (`finished`: a status or task in a state that
// ends the exchange, or a message), and whether the item just noted is the
// reply's final event (`final_event`: a final status update, a task in such a
// state, or a message), after which nothing more is read.
struct ReplyProgress {
    py::object task_id = py::str(""), context_id = py::str(""), state = py::str("unknown"), text = py::str("");
    bool finished = false, received = false, final_event = false;

    void note(const Args& a, py::handle result) {
        received = true;
        final_event = false;
        py::object task_id_here = rt::attr_or_none(result, "taskId");
        if (task_id_here.is_none() && rt::isinstance(result, a.global("Task"))) task_id_here = result.attr("id");
        if (rt::truthy(task_id_here)) task_id = task_id_here;
        py::object context_here = rt::attr_or_none(result, "contextId");
        if (rt::truthy(context_here)) context_id = context_here;
        if (rt::isinstance(result, a.global("Message"))) {
            finished = final_event = true;
            return;
        }
        py::object status = rt::attr_or_none(result, "status");
        if (status.is_none()) return;
        py::object current = status.attr("state");
        state = current.attr("value");
        py::object message = status_message(result);
        if (rt::truthy(message)) {
            py::object said = join_lines(part_texts(a, message.attr("parts")));
            if (rt::truthy(said)) text = said;
        }
        bool final_update = rt::truthy(rt::attr_or_none(result, "final"));
        if (is_ending_state(a, current) || final_update) finished = true;
        final_event = final_update || (is_ending_state(a, current) && rt::isinstance(result, a.global("Task")));
    }

    // Keeps the ids the reply named in the call's tracker, where the error
    // result of a call that fails later finds them.
    void remember(py::handle tracker) const {
        set_item(tracker, "task_id", task_id);
        set_item(tracker, "context_id", context_id);
    }
};

// A JSON-RPC error reply says why the remote refused or failed: it ends the
// reply as an error result with the server's code and message, and the ids
// of the task the reply named before it.
py::object error_reply_result(const Args& a, py::handle root, const ReplyProgress& progress) {
    py::object error = rt::attr_or_none(root, "error");
    py::object code = error.is_none() ? py::object(py::none()) : rt::attr_or_none(error, "code");
    py::object text = error.is_none() ? py::object(py::none()) : rt::attr_or_none(error, "message");
    a.global("logger").attr("warning")(
        concat({rt::name("Error reply from remote agent (code "), code, rt::name("): "), text}));
    py::object result = a.global("A2AConnector")
                            .attr("_create_error_response")(rt::name("remote_error"),
                                                            concat({rt::name("Remote agent error "), code,
                                                                    rt::name(": "), text}));
    set_item(result, "task_id", progress.task_id);
    set_item(result, "context_id", progress.context_id);
    discard_key(result, "message");
    return result;
}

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

// Whether a failed read of a task is a passing one, worth reading again: the
// network failed (a refused or reset connection, a read that timed out), or
// a busy server or a gateway in front of it answered 429, 502, 503 or 504
// without a JSON-RPC error. A JSON-RPC error is the server's answer.
bool is_passing_failure(const Args& a, py::handle failure) {
    py::object httpx = rt::import("httpx");
    if (!httpx_error(failure, httpx.attr("HTTPError")).is_none()) {
        for (const char* kind : {"TimeoutException", "NetworkError", "RemoteProtocolError"}) {
            if (!httpx_error(failure, httpx.attr(kind)).is_none()) return true;
        }
        return false;
    }
    if (!rt::isinstance(failure, a.global("A2AClientHTTPError")) ||
        !rt::attr_or_none(failure, "json_rpc_error").is_none())
        return false;
    py::object status = rt::attr_or_none(failure, "status_code");
    for (int passing : {429, 502, 503, 504}) {
        if (status.equal(py::int_(passing))) return true;
    }
    return false;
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
            failure = rt::caught();
        }
    } catch (...) {
        rt::pass_forced_unwind();
    }
}

// The JSON-RPC error response a body holds, or None when it holds none.
py::object error_reply_in(const Args& a, py::handle body) {
    try {
        return a.global("JSONRPCErrorResponse").attr("model_validate_json")(body);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return py::none();
    }
}

// Whether a header value names `part` (given in lower case).
bool has_text(py::handle text, const char* part) {
    return rt::contains(py::str(text).attr("lower")(), rt::name(part));
}

// _raise_for_http_status(response): a response hook. An HTTP error status is
// reported as itself, not as the malformed event stream it also is; and when
// the body of an error status, or of a plain reply where an event stream was
// asked for, is a JSON-RPC error, the failure carries that error (as
// `json_rpc_error`), so the call reports what the server said.
rt::Coro raise_for_http_status(Args a) {
    py::object response = a[0];
    int status = response.attr("status_code").cast<int>();
    py::object content_type = response.attr("headers").attr("get")(rt::name("content-type"), rt::name(""));
    bool stream_wanted = has_text(
        response.attr("request").attr("headers").attr("get")(rt::name("accept"), rt::name("")), "text/event-stream");
    if (status < 400 && (!stream_wanted || has_text(content_type, "text/event-stream"))) co_return py::none();
    if (has_text(content_type, "json")) {
        co_await response.attr("aread")();
        py::object reply = error_reply_in(a, response.attr("content"));
        if (!reply.is_none()) {
            py::object error = reply.attr("error");
            py::object failure = a.global("A2AClientHTTPError")(
                status, concat({rt::name("Remote agent error "), error.attr("code"), rt::name(": "),
                                error.attr("message")}));
            failure.attr("json_rpc_error") = reply;
            rt::raise(failure);
        }
    }
    if (status >= 400) rt::raise(a.global("A2AClientHTTPError")(status, response.attr("reason_phrase")));
    co_return py::none();
}

// Settles a failure of the call. A server that answered with a JSON-RPC
// error (in place of the stream, or with an error status) refused the
// request: the failure is cleared and that error reply returned, to be the
// call's result. Any other failure stays, its transport errors made to read
// as such; None is returned.
py::object take_refusal(const Args& a, std::exception_ptr& failure, py::handle timeout) {
    if (!failure) return py::none();
    py::object refusal = py::none();
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        if (rt::isinstance(e.value(), a.global("A2AClientHTTPError")))
            refusal = rt::attr_or_none(e.value(), "json_rpc_error");
    } catch (...) {
        rt::pass_forced_unwind();
    }
    if (refusal.is_none()) {
        as_transport_error(failure, a[0], timeout);
    } else {
        failure = nullptr;
    }
    return refusal;
}

// Closes the call's HTTP client, telling it how the call ended; a failure
// while closing counts only when nothing failed before.
rt::Coro close_http_client(py::object http_client, std::exception_ptr* failure) {
    py::tuple info = rt::exc_info(*failure);
    try {
        co_await http_client.attr("__aexit__")(info[0], info[1], info[2]);
    } catch (...) {
        rt::pass_forced_unwind();
        if (!*failure) *failure = std::current_exception();
    }
    co_return py::none();
}

// The A2A client of a call over its open HTTP client, whose responses pass
// through the status hook.
py::object open_a2a_client(const Args& a, py::handle http_client) {
    py::object hooks = rt::attr_or_none(http_client, "event_hooks");
    if (!hooks.is_none()) {
        hooks[rt::name("response")].attr("append")(a.global("A2AConnector").attr("_raise_for_http_status"));
    }
    return rt::call(a.global("A2AClient"), {}, {{"httpx_client", http_client}, {"agent_card", a[0]}});
}

// Whether a failure is an ordinary error (not a cancellation, an
// interruption or the consumer closing the stream).
bool is_ordinary(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        return rt::is_exception(e);
    } catch (...) {
        rt::pass_forced_unwind();
        return false;
    }
}

// Whether an artifact update is `held` again: the same artifact of the same
// task with the same flags. A server that sends a chunk twice sends one
// answer.
bool repeats_chunk(const Args& a, py::handle update, py::handle held) {
    if (!rt::isinstance(update, a.global("TaskArtifactUpdateEvent"))) return false;
    for (const char* field : {"taskId", "artifact", "append", "lastChunk"}) {
        if (!rt::attr_or_none(update, field).equal(rt::attr_or_none(held, field))) return false;
    }
    return true;
}

// _stream_and_process_messages(agent_card, request, artifact_tracker,
// metadata_time_tracker, kwargs): the HTTP client is open as an async context
// for the whole reply and closed however the reply ends, the consumer's early
// close included. Nothing is read after the task's final event, so no result
// follows the final one. The closing chunk of an answer of this package's
// servers, a final result, waits for what follows, whatever came before it:
// when the task's end adds nothing it is the final result, with no interim
// copy; when anything else comes first, it is an interim result and the
// task's end gives the final one. The same chunk sent again is skipped.
rt::AsyncGen stream_and_process_messages(Args a) {
    py::object connector = a.global("A2AConnector");
    py::object options = get(a[4], "http_kwargs", py::dict());
    py::object http_client = call_with_mapping(a.global("httpx").attr("AsyncClient"), options);
    py::object timeout = call_timeout(options);
    py::object entered = co_await http_client.attr("__aenter__")();
    // Each result is timed and normalised as it is handed on.
    auto handed_on = [&](py::handle response) {
        return connector.attr("_normalize_metadata_enums")(a[3].attr("update_response_metadata")(response));
    };

    py::object replies;
    std::exception_ptr failure;
    ReplyProgress progress;
    bool refused = false;
    py::object held, held_event;  // a closing chunk's final result and its update, waiting
    // The held result as an interim one, handed on; nothing is held after.
    auto let_go_as_interim = [&]() {
        py::object interim = interim_closing_result(a, held, held_event, a[2]);
        held = py::object();
        return handed_on(interim);
    };
    try {
        py::object client = open_a2a_client(a, entered);
        // The SDK's streaming call waits for ever unless told otherwise.
        replies = client.attr("send_message_streaming")(a[1], py::arg("http_kwargs") = make_dict({{"timeout", timeout}}));
        py::object success_type = a.global("SendStreamingMessageSuccessResponse");
        py::object artifact_update_type = a.global("TaskArtifactUpdateEvent");
        for (;;) {
            py::object item = co_await rt::anext(replies);
            if (item.is(rt::exhausted())) break;
            py::object root = item.attr("root");
            if (!rt::isinstance(root, success_type)) {
                refused = true;
                if (held) co_yield let_go_as_interim();
                co_yield error_reply_result(a, root, progress);
                break;
            }
            py::object result = root.attr("result");
            progress.note(a, result);
            if (held && repeats_chunk(a, result, held_event)) continue;
            py::object response = connector.attr("_process_stream_chunk")(result, a[2]);
            bool useful = rt::truthy(response);
            if (held) {
                if (!useful && !progress.final_event) continue;
                if (useful) {
                    co_yield let_go_as_interim();
                } else {
                    py::object final_result = held;
                    held = py::object();
                    co_yield handed_on(final_result);
                }
            }
            if (useful) {
                if (rt::isinstance(result, artifact_update_type) && rt::truthy(get(response, "final"))) {
                    held = response;
                    held_event = result;
                } else {
                    co_yield handed_on(response);
                }
            }
            if (progress.final_event) break;
        }
        if (held) co_yield let_go_as_interim();
        if (!refused && !progress.finished) co_yield unfinished_result(a, progress, a[2]);
    } catch (...) {
        failure = rt::caught();
    }
    if (failure) progress.remember(a[2]);
    py::object refusal = take_refusal(a, failure, timeout);

    // The SDK's stream holds the open SSE response: release it before the
    // client goes. A failure while closing counts only when nothing failed before.
    if (replies) {
        try {
            co_await replies.attr("aclose")();
        } catch (...) {
            rt::pass_forced_unwind();
            if (!failure) failure = std::current_exception();
        }
    }
    co_await close_http_client(http_client, &failure);
    // An answer that came before an ordinary failure is not lost.
    if (held && (!failure || is_ordinary(failure))) co_yield let_go_as_interim();
    if (failure) std::rethrow_exception(failure);
    if (!refusal.is_none()) co_yield error_reply_result(a, refusal, progress);
    co_return;
}

// How long the task of a blocking send is read again at most: the read
// time-out of the call's timeout, the same bound a streamed reply has for
// each wait; none when the call waits for ever.
double polling_bound(py::handle timeout) {
    py::object seconds = rt::import("httpx").attr("Timeout")(timeout).attr("read");
    if (seconds.is_none()) return std::numeric_limits<double>::infinity();
    // float()'s own conversion, so a time-out that is no number gets Python's TypeError.
    double bound = PyFloat_AsDouble(seconds.ptr());
    if (bound == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return bound;
}

// _send_and_process_message(agent_card, request, artifact_tracker,
// metadata_time_tracker, kwargs): the blocking send. The request is sent
// once; a task in a state that has not ended is read again with tasks/get,
// at a pace that slows from 0.1 s to 1 s between reads, until it ends or the
// bound is spent, passing failures of a read included. The one result comes
// once the HTTP client is closed.
rt::AsyncGen send_and_process_message(Args a) {
    py::object options = get(a[4], "http_kwargs", py::dict());
    py::object http_client = call_with_mapping(a.global("httpx").attr("AsyncClient"), options);
    py::object timeout = call_timeout(options);
    py::object entered = co_await http_client.attr("__aenter__")();

    std::exception_ptr failure;
    py::object outcome = py::none();
    ReplyProgress progress;
    try {
        py::object client = open_a2a_client(a, entered);
        py::object http_kwargs = make_dict({{"timeout", timeout}});
        py::object asyncio = a.global("asyncio");
        py::object clock = asyncio.attr("get_running_loop")().attr("time");
        double deadline = clock().cast<double>() + polling_bound(timeout);
        py::object error_type = a.global("JSONRPCErrorResponse");
        py::object task_type = a.global("Task");

        py::object sent = co_await client.attr("send_message")(a[1], py::arg("http_kwargs") = http_kwargs);
        py::object root = sent.attr("root");
        double pause = 0.1;
        for (;;) {
            if (rt::isinstance(root, error_type)) {
                outcome = error_reply_result(a, root, progress);
                break;
            }
            py::object reply = root.attr("result");
            progress.note(a, reply);
            if (progress.finished || !rt::isinstance(reply, task_type)) {
                outcome = ended_reply_result(a, reply, a[2], a[3]);
                break;
            }
            double left = deadline - clock().cast<double>();
            if (left <= 0) {
                // What the task holds so far stays in the error result.
                collect_task_contents(a, reply, a[2]);
                outcome = unfinished_result(a, progress, a[2]);
                break;
            }
            co_await asyncio.attr("sleep")(std::min(pause, left));
            pause = std::min(pause * 2, 1.0);
            py::object query = rt::call(
                a.global("GetTaskRequest"), {},
                {{"id", py::str(a.global("uuid").attr("uuid4")())},
                 {"params", rt::call(a.global("TaskQueryParams"), {}, {{"id", reply.attr("id")}})}});
            // tasks/get only reads: after a passing failure the task is read
            // again at the same pace, within the same bound.
            try {
                root = (co_await client.attr("get_task")(query, py::arg("http_kwargs") = http_kwargs)).attr("root");
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e) || !is_passing_failure(a, e.value())) throw;
                a.global("logger").attr("warning")(concat({rt::name("Reading the remote task "), reply.attr("id"),
                                                           rt::name(" failed, reading it again: "), e.value()}));
            }
        }
    } catch (...) {
        failure = rt::caught();
    }
    if (failure) progress.remember(a[2]);
    py::object refusal = take_refusal(a, failure, timeout);
    if (!refusal.is_none()) outcome = error_reply_result(a, refusal, progress);
    co_await close_http_client(http_client, &failure);
    if (failure) std::rethrow_exception(failure);
    if (!outcome.is_none()) co_yield outcome;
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
    rt::Params reply_reading = {Param("agent_card"), Param("request"), Param("artifact_tracker"),
                                Param("metadata_time_tracker"), Param("kwargs")};
    c.static_method("_stream_and_process_messages", reply_reading, stream_and_process_messages,
                    "Send the request and yield one result dictionary per useful reply item.\n\n"
                    "A JSON-RPC error reply, or a reply that ends before its task does, ends with an error result.");
    c.static_method("_raise_for_http_status", {Param("response")}, raise_for_http_status,
                    "Response hook: raise A2AClientHTTPError for an HTTP error status.\n\n"
                    "A JSON-RPC error in the body of an error status, or in place of the event stream asked for,\n"
                    "travels with the error as its `json_rpc_error`.",
                    py::none());
    c.static_method("_create_send_request", {Param("message"), Param("kwargs"), Param("agent_card", py::none())},
                    create_send_request,
                    "Build the blocking message request, for servers that do not stream, from the message and "
                    "the call options.\n\n"
                    "It accepts the output modes the agent card names, plain text and JSON data.");
    c.static_method("_send_and_process_message", reply_reading, send_and_process_message,
                    "Send the blocking request and yield the one result of its reply.\n\n"
                    "A task that has not ended is read again with tasks/get until it ends, also after a read that\n"
                    "failed in passing (a network failure, HTTP 429, 502, 503 or 504); a JSON-RPC error reply, or a\n"
                    "task that has not ended within the call's timeout, gives an error result.");
}

}  // namespace vesk_agents::utils::a2a_connector
