// The public face of the connector: a streamed call (one blocking send for a
// server that does not stream), the same call merged into one final result,
// and its blocking form. Failures of the remote call come back as error
// results; cancellation, interruption and the consumer closing the stream
// propagate.
#include <exception>
#include <optional>

#include "groups.hpp"

namespace vesk_agents::utils::a2a_connector {
namespace {

using rt::Args;
using rt::Param;

// connector.<name>(agent_card, message, **kwargs)
py::object call_with_options(py::handle connector, const char* name, const Args& a) {
    py::tuple args = py::make_tuple(a[0], a[1]);
    PyObject* result = PyObject_Call(connector.attr(rt::name(name)).ptr(), args.ptr(), a[2].ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// isinstance(value, (int, float)), booleans included.
bool is_number(py::handle value) { return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }

bool compare(py::handle left, py::handle right, int op) {
    int r = PyObject_RichCompareBool(left.ptr(), right.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// send_to_agent(agent_card, message, **kwargs): runs the call on an event
// loop of its own; on a thread whose loop is running, that loop cannot be
// re-entered, so the call runs on a new loop in a worker thread, in a copy of
// the caller's context, while this thread waits.
py::object send_to_agent(Args& a) {
    py::object asyncio = a.global("asyncio");
    py::object logger = a.global("logger");
    py::object connector = a.global("A2AConnector");
    bool loop_running = true;
    try {
        py::object loop = asyncio.attr("get_running_loop")();
        logger.attr("info")(concat({rt::name("Running loop: "), loop}));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        loop_running = false;
    }
    if (!loop_running) {
        logger.attr("info")(rt::name("No running loop, safe to use asyncio.run()"));
        return asyncio.attr("run")(call_with_options(connector, "asend_to_agent", a));
    }
    logger.attr("info")(rt::name("There's a running loop, need to handle differently"));
    py::object pool = a.global("concurrent").attr("futures").attr("ThreadPoolExecutor")();
    py::object result;
    try {
        py::object call = call_with_options(connector, "asend_to_agent", a);
        // In the caller's context, as awaiting asend_to_agent would be: its
        // context variables and trace (the SDK client's spans) go along.
        result = pool.attr("submit")(rt::caller_context_run(), asyncio.attr("run"), call).attr("result")();
    } catch (...) {
        rt::pass_forced_unwind();
        pool.attr("shutdown")(py::arg("wait") = true);
        throw;
    }
    pool.attr("shutdown")(py::arg("wait") = true);
    return result;
}

// asend_to_agent(agent_card, message, **kwargs)
rt::Coro asend_to_agent(Args a) {
    py::object connector = a.global("A2AConnector");
    py::object stream, last_chunk;
    bool exhausted = false;
    py::object result;
    std::optional<py::error_already_set> error;
    try {
        py::object final_response =
            connector.attr("_create_error_response")(rt::name("error"), rt::name("No response received"));
        py::object last_metadata_time = py::none();
        stream = call_with_options(connector, "astream_to_agent", a);
        while (true) {
            py::object chunk = co_await rt::anext(stream);
            if (chunk.is(rt::exhausted())) {
                exhausted = true;
                break;
            }
            last_chunk = chunk;
            py::object processed = connector.attr("_merge_stream_chunk_into_final")(chunk, final_response);
            if (rt::truthy(processed) && get(processed, "status").equal(rt::name("error"))) {
                result = processed;
                break;
            }
            py::tuple pair =
                unpack(connector.attr("_handle_chunk_metadata")(chunk, final_response, last_metadata_time), 2);
            final_response = pair[0];
            last_metadata_time = pair[1];
        }
        if (!result) result = connector.attr("_ensure_final_metadata_time")(final_response, last_metadata_time);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        error.emplace(e);
    }
    // An error result is the stream's last item: release the stream now
    // rather than leaving it to the loop's finalizer.
    if (stream && !exhausted) co_await stream.attr("aclose")();
    if (error) {
        rt::Handling handling(*error);
        py::str text(error->value());
        a.global("logger").attr("error")(concat({rt::name("Error in asend_to_agent: "), text}),
                                         py::arg("exc_info") = true);
        py::object failed = connector.attr("_create_error_response")(
            rt::name("error"), concat({rt::name("Error during message sending: "), text}));
        // The ids of the task the reply named stay with the error.
        if (last_chunk && PyDict_Check(last_chunk.ptr())) {
            for (const char* key : {"task_id", "context_id"}) {
                py::object value = get(last_chunk, key);
                if (PyUnicode_Check(value.ptr()) && rt::truthy(value)) set_item(failed, key, value);
            }
        }
        co_return failed;
    }
    co_return result;
}

// _merge_stream_chunk_into_final(chunk, final_response)
py::object merge_stream_chunk_into_final(Args& a) {
    py::object chunk = a[0];
    py::object final_response = a[1];
    if (get(chunk, "status").equal(rt::name("error"))) {
        // The error results of the stream carry their cause in "content".
        py::object message = get(chunk, "message");
        if (message.is_none()) message = get(chunk, "content");
        if (message.is_none()) message = py::reinterpret_borrow<py::object>(rt::name("Unknown error"));
        py::object result = a.global("A2AConnector").attr("_create_error_response")(rt::name("error"), message);
        // An error that knows its remote task keeps its ids, and what was collected of it.
        for (const char* key : {"task_id", "context_id", "task_state", "artifacts"}) {
            py::object value = get(chunk, key);
            if (rt::truthy(value)) set_item(result, key, value);
        }
        return result;
    }
    set_item(final_response, "status", get(chunk, "status", rt::name("success")));
    set_item(final_response, "task_state", get(chunk, "task_state", rt::name("working")));
    set_item(final_response, "content", get(chunk, "content", rt::name("")));
    set_item(final_response, "task_id", get(chunk, "task_id", rt::name("")));
    set_item(final_response, "context_id", get(chunk, "context_id", rt::name("")));
    set_item(final_response, "final", get(chunk, "final", Py_False));
    discard_key(final_response, "error_type");
    discard_key(final_response, "message");
    if (rt::truthy(get(chunk, "final", Py_False))) {
        set_item(final_response, "artifacts", get(chunk, "artifacts", py::list()));
    }
    return final_response;
}

// _handle_chunk_metadata(chunk, final_response, last_metadata_time)
py::object handle_chunk_metadata(Args& a) {
    py::object chunk = a[0];
    py::object final_response = a[1];
    py::object last_metadata_time = a[2];
    py::object metadata = get(chunk, "metadata");
    if (rt::truthy(metadata)) {
        set_item(final_response, "metadata", metadata);
        if (PyDict_Check(metadata.ptr())) {
            try {
                // A time below FLOAT_EPSILON counts as missing, so it is no time to fall back on either.
                py::object time = metadata.attr("get")(a.global("MetadataFieldKeys").attr("TIME"));
                if (is_number(time) && compare(time, py::int_(0), Py_GT) &&
                    !compare(time, a.global("A2AConnector").attr("FLOAT_EPSILON"), Py_LT))
                    last_metadata_time = time;
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
            }
        }
    }
    return py::make_tuple(final_response, last_metadata_time);
}

// _ensure_final_metadata_time(final_response, last_metadata_time): a final
// time that is missing or zero is replaced by the last positive step time.
py::object ensure_final_metadata_time(Args& a) {
    py::object final_response = a[0];
    py::object last_metadata_time = a[1];
    try {
        py::object metadata = get(final_response, "metadata");
        if (PyDict_Check(metadata.ptr())) {
            py::object time_key = a.global("MetadataFieldKeys").attr("TIME");
            py::object time = metadata.attr("get")(time_key);
            bool missing = !is_number(time);
            if (!missing) {
                py::object epsilon = a.global("A2AConnector").attr("FLOAT_EPSILON");
                py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(time.ptr()));
                if (!magnitude) throw py::error_already_set();
                missing = compare(magnitude, epsilon, Py_LT);
            }
            if (missing && !last_metadata_time.is_none()) {
                // The plain key: results leave the connector without enum members.
                set_item(metadata, time_key.attr("value"), last_metadata_time);
                set_item(final_response, "metadata", metadata);
            }
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
    return final_response;
}

// Whether the agent card says its server streams replies (its capabilities'
// `streaming` is true); a card that says nothing does not.
bool card_streams(py::handle card) {
    py::object capabilities = rt::attr_or_none(card, "capabilities");
    return !capabilities.is_none() && rt::truthy(rt::attr_or_none(capabilities, "streaming"));
}

// astream_to_agent(agent_card, message, **kwargs): nothing runs before the
// first item is asked for. A server that streams is read item by item; any
// other answers once, and its one result is the stream's only item.
rt::AsyncGen astream_to_agent(Args a) {
    py::object connector = a.global("A2AConnector");
    py::object kwargs = a[2];
    py::object inner, artifact_tracker;
    bool exhausted = false;
    std::exception_ptr passing;  // propagates after clean-up
    std::optional<py::error_already_set> error;
    try {
        // Only a server whose card says it streams is sent message/stream.
        bool streams = card_streams(a[0]);
        py::object request = streams ? connector.attr("_create_streaming_request")(a[1], kwargs)
                                     : connector.attr("_create_send_request")(a[1], kwargs, a[0]);
        artifact_tracker = connector.attr("_create_artifact_tracker")();
        py::object metadata_time_tracker = a.global("MetadataTimeTracker")();
        inner = connector.attr(streams ? "_stream_and_process_messages" : "_send_and_process_message")(
            a[0], request, artifact_tracker, metadata_time_tracker, kwargs);
        while (true) {
            py::object item = co_await rt::anext(inner);
            if (item.is(rt::exhausted())) {
                exhausted = true;
                break;
            }
            co_yield item;
        }
    } catch (py::error_already_set& e) {
        if (rt::is_exception(e)) {
            error.emplace(e);
        } else {
            passing = std::current_exception();
        }
    } catch (...) {
        passing = rt::caught();
    }
    // Closing the transport stream closes its HTTP client; a consumer that
    // stops reading reaches it here too.
    if (inner && !exhausted) {
        try {
            co_await inner.attr("aclose")();
        } catch (...) {
            rt::pass_forced_unwind();
            if (!passing && !error) passing = std::current_exception();
        }
    }
    if (passing) std::rethrow_exception(passing);
    if (error) {
        py::object result =
            connector.attr("_create_error_response")(rt::name("client_side_exception"), py::str(error->value()));
        discard_key(result, "message");
        // The ids of the task the reply named, to read it again: it may go
        // on at the remote side.
        if (artifact_tracker) {
            set_item(result, "task_id", get(artifact_tracker, "task_id", rt::name("")));
            set_item(result, "context_id", get(artifact_tracker, "context_id", rt::name("")));
        }
        co_yield result;
    }
    co_return;
}

// _create_artifact_tracker(): the artifacts collected and their keys; the
// text of each artifact so far, by id, so appended chunks read whole; the
// final answer once the closing chunk of an answer gave it (its content, the
// chunk, and how many artifacts had been collected with it; no count once
// more of the reply followed it) or a completed task held it; the index of the
// collected entries, built when first needed; and the ids of the remote task,
// once a failure needs them.
py::object create_artifact_tracker(Args&) {
    py::object seen = py::reinterpret_steal<py::object>(PySet_New(nullptr));
    if (!seen) throw py::error_already_set();
    return make_dict({{"collected_artifacts", py::list()},
                      {"seen_artifact_hashes", seen},
                      {"artifact_texts", py::dict()},
                      {"final_answer", py::none()},
                      {"entry_index", py::none()},
                      {"task_id", rt::name("")},
                      {"context_id", rt::name("")}});
}

}  // namespace

void define_entry_points(rt::ClassBuilder& c) {
    py::object typing = rt::import("typing");
    py::object any = typing.attr("Any");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle dict_t = rt::type(PyDict_Type);
    py::object result_t = dict_t[py::make_tuple(str_t, any)];
    py::object message_t = typing.attr("Union")[py::make_tuple(str_t, result_t)];
    py::object card_t = c.globals()[rt::name("AgentCard")];
    py::object stream_t = rt::import("collections.abc").attr("AsyncGenerator")[py::make_tuple(result_t, py::none())];
    rt::Params call = {Param("agent_card").ann(card_t), Param("message").ann(message_t), rt::starstar("kwargs")};

    c.static_method("send_to_agent", call, send_to_agent,
                    "Send a message to a remote agent and wait for its final result.\n\n"
                    "Blocks the calling thread; works whether or not an event loop runs on it.",
                    result_t);
    c.static_method("asend_to_agent", call, asend_to_agent,
                    "Send a message to a remote agent and return its whole reply merged into one result.", result_t);
    c.static_method("_merge_stream_chunk_into_final", {Param("chunk"), Param("final_response")},
                    merge_stream_chunk_into_final,
                    "Merge one streamed result into the running result; an error chunk gives a new error result.");
    c.static_method("_handle_chunk_metadata",
                    {Param("chunk"), Param("final_response"), Param("last_metadata_time")}, handle_chunk_metadata,
                    "Take over a chunk's metadata and remember its positive time.");
    c.static_method("_ensure_final_metadata_time", {Param("final_response"), Param("last_metadata_time")},
                    ensure_final_metadata_time, "Give the final result a time when it has none.");
    c.static_method("astream_to_agent", call, astream_to_agent,
                    "Send a message to a remote agent and yield one result per useful update, as they arrive.\n\n"
                    "A server whose card does not say it streams answers once, and its one result is the only item.\n"
                    "A failure ends the stream with one error result of type \"client_side_exception\".",
                    stream_t);
    c.static_method("_create_artifact_tracker", {}, create_artifact_tracker,
                    "A new per-call record of collected artifacts, their keys, their texts and the final answer.");
}

}  // namespace vesk_agents::utils::a2a_connector
