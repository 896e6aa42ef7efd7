// The A2A server executor of the Google ADK agent: runs the agent's status
// stream for each request, the A2A task id as the ADK session id, and turns
// its items into task updates.
//
// The ADK agent yields plain status items ({"status", "content"}) rather than
// typed events. "auth_required" ends the task asking for authorisation;
// "working", "completed" and "failed" go to the stream-event dispatcher as
// the typed events they stand for (a status notice, the final response, an
// error); "canceled" ends the task as canceled. Anything else, typed events
// included, goes to the dispatcher unchanged.
#include "base_executor/groups.hpp"

namespace {

using namespace vesk_agents::a2a::server::base_executor;
using rt::Args;
using rt::Param;

// __init__(self, agent)
py::object init(Args& a) {
    return keep_served_agent(a, "vesk_agents.agent.google_adk_agent", "GoogleADKAgent", "agent");
}

// The typed event an ADK status item stands for, or None when it is to be
// dispatched as it is.
py::object as_stream_event(const Args& a, py::handle chunk, py::handle status) {
    if (!get(chunk, "event_type").is_none()) return py::none();
    const char* member = nullptr;
    if (status.equal(py::str("working"))) {
        member = "STATUS_UPDATE";
    } else if (status.equal(py::str("completed"))) {
        member = "FINAL_RESPONSE";
    } else if (status.equal(py::str("failed"))) {
        member = "ERROR";
    } else {
        return py::none();
    }
    py::dict event;
    event["event_type"] = a.global("A2AStreamEventType").attr(member);
    event["content"] = get(chunk, "content", py::str(""));
    event["metadata"] = get(chunk, "metadata");
    event["is_final"] = py::bool_(std::string_view(member) != "STATUS_UPDATE");
    event["artifacts"] = get(chunk, "artifacts");
    return event;
}

// Ends the task of the request `a` (task id a[3], context id a[4]) with a
// final status in `state` (a TaskState) carrying `text`.
rt::Coro end_task(Args a, py::object updater, py::object state, py::object text) {
    py::object task_id = a[3], context_id = a[4];
    py::object message =
        a.global("new_agent_text_message")(text, py::arg("context_id") = context_id, py::arg("task_id") = task_id);
    py::object params = a.global("StatusUpdateParams")(py::arg("final") = true, py::arg("task_id") = task_id,
                                                       py::arg("context_id") = context_id);
    co_await a[0].attr("_update_status")(updater, state, py::arg("message") = message,
                                         py::arg("params") = params);
    co_return py::none();
}

// The reading of the agent's stream inside _process_stream.
rt::Coro read_items(Args a) {
    py::object self = a[0], query = a[1], updater = a[2], task_id = a[3], context_id = a[4];
    py::object event_queue = a[5], metadata = a[6];
    // Resolved per stream: the ADK agent's module and this one refer to each other.
    py::object default_auth_url = rt::import_from("vesk_agents.agent.google_adk_agent", "DEFAULT_AUTH_URL");
    py::dict configurable;
    configurable["thread_id"] = task_id;
    configurable["context_id"] = context_id;
    py::object stream = self.attr("agent").attr("arun_a2a_stream")(py::arg("query") = query,
                                                                   py::arg("configurable") = configurable);
    py::object items = stream.attr("__aiter__")();
    py::object handle_stream_event = self.attr("_handle_stream_event");
    auto on_item = [&](py::object chunk) -> rt::Coro {
        py::object status = get(chunk, "status");

        if (status.equal(py::str("auth_required"))) {
            py::object auth_content = chunk.attr("get")("content", py::dict());
            py::object auth_url = default_auth_url;
            py::object auth_message = py::str("Authorization is required.");
            if (PyDict_Check(auth_content.ptr())) {
                auth_url = get(auth_content, "auth_url", default_auth_url);
                auth_message = get(auth_content, "message", auth_message);
            }
            py::object state = a.global("TaskState").attr("auth_required");
            py::object text = cat({auth_message, py::str(" Visit "), auth_url});
            co_await end_task(a, updater, state, text);
            co_return py::bool_(true);
        }
        if (status.equal(py::str("canceled")) && get(chunk, "event_type").is_none()) {
            py::object state = a.global("TaskState").attr("canceled");
            py::object text = get(chunk, "content", py::str(""));
            co_await end_task(a, updater, state, text);
            co_return py::bool_(true);
        }

        py::object event = as_stream_event(a, chunk, status);
        py::object dispatched = event.is_none() ? chunk : event;
        py::object handling = dispatch_stream_item(handle_stream_event, a, dispatched, metadata);
        py::object should_terminate = co_await std::move(handling);
        co_return should_terminate;
    };
    co_await read_stream(items, on_item);
    co_return py::none();
}

// _process_stream(self, query, updater, task_id, context_id, event_queue, metadata=None)
rt::Coro process_stream(Args a) {
    co_await read_reporting_failures(a, read_items(a), "ADK Stream processing for task ",
                                     "Error during ADK agent streaming for task ");
    co_return py::none();
}

void body(rt::Scope& m) {
    bind_executor_names(m);
    m.from_import("vesk_agents.types", {"A2AStreamEventType"});

    rt::ClassBuilder c = m.cls("GoogleADKExecutor", py::make_tuple(m.get("BaseA2AExecutor")), py::dict(),
                               "A2A executor that serves one Google ADK agent (a GoogleADKAgent).\n\n"
                               "Each request runs the agent's arun_a2a_stream with the A2A task id as the session\n"
                               "id and turns the agent's status items into task updates.");
    c.def("__init__", {Param("self"), Param("agent").ann(m.get("Any"))}, init,
          "Keep the ADK agent to serve; any other object raises TypeError.", py::none());
    define_execute(c);
    define_process_stream(
        c, process_stream,
        "Read the ADK agent's A2A stream and turn its items into task updates.\n\n"
        "'auth_required' ends the task asking for authorisation, 'working' is a working status,\n"
        "'completed' the answer followed by completed, 'failed' a failed and 'canceled' a canceled task.\n"
        "A failure is reported as the final failed status 'Error during streaming: ...' and raised again.");
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.a2a.server.google_adk_executor", body);
