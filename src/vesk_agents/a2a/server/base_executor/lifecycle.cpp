// BaseA2AExecutor: the request lifecycle shared by every executor — the
// per-task state, the opening checks of a request, timed status updates and
// the agent processing run as a cancellable task kept per task id.
#include <algorithm>
#include <optional>

#include "groups.hpp"

namespace vesk_agents::a2a::server::base_executor {
namespace {

using rt::Args;
using rt::Param;

// __init__(self): the SDK base's constructor is not run (it has none of use).
py::object init(Args& a) {
    for (const char* attribute : kTaskDictionaries) a[0].attr(attribute) = py::dict();
    return py::none();
}

// _remove_active_task(self, task_id)
py::object remove_active_task(Args& a) {
    for (const char* attribute : kTaskDictionaries) a[0].attr(attribute).attr("pop")(a[1], py::none());
    return py::none();
}

// _apply_cumulative_time(self, task_id, metadata): the clock of a task starts
// at its first stamping; every later one reports the seconds since then.
py::object apply_cumulative_time(Args& a) {
    py::object self = a[0], task_id = a[1], metadata = a[2];
    if (metadata.is_none()) return py::none();
    py::object now = a.global("time").attr(rt::name("monotonic"))();
    py::object starts = self.attr(rt::name("_task_start_times"));
    py::object start = starts.attr(rt::name("get"))(task_id);
    py::object elapsed;
    if (start.is_none()) {
        starts[task_id] = now;
        elapsed = py::float_(0.0);
    } else {
        elapsed = py::float_(std::max(0.0, now.cast<double>() - start.cast<double>()));
    }
    metadata[a.global("MetadataFieldKeys").attr(rt::name("TIME"))] = elapsed;
    return py::none();
}

// _handle_initial_execute_checks(self, context, event_queue)
rt::Coro initial_execute_checks(Args a) {
    py::object self = a[0], context = a[1], event_queue = a[2];
    py::object nothing = py::make_tuple(py::none(), py::none(), py::none());
    py::object TaskUpdater = a.global("TaskUpdater");
    py::object new_message = a.global("new_agent_text_message");

    py::object message = context.attr("message");
    if (!rt::truthy(message) || !rt::truthy(message.attr("parts"))) {
        py::object updater = TaskUpdater(event_queue, context.attr("task_id"), context.attr("context_id"));
        py::object failure = new_message(py::str("No message content provided."));
        co_await updater.attr("failed")(py::arg("message") = failure);
        co_return nothing;
    }
    py::object query = py::str("\n").attr("join")(a.global("get_text_parts")(message.attr("parts")));
    if (py::len(query) == 0) {
        py::object updater = TaskUpdater(event_queue, context.attr("task_id"), context.attr("context_id"));
        py::object failure = new_message(py::str("Extracted query is empty."));
        co_await updater.attr("failed")(py::arg("message") = failure);
        co_return nothing;
    }
    py::object metadata = self.attr("_extract_metadata")(context);
    py::object updater = TaskUpdater(event_queue, context.attr("task_id"), context.attr("context_id"));
    // A message for a task that exists already is not submitted again.
    if (!rt::truthy(context.attr("current_task"))) co_await updater.attr("submit")();
    co_await updater.attr("start_work")();
    co_return py::make_tuple(updater, query, metadata);
}

// _extract_metadata(self, context): a shallow copy of the send parameters'
// metadata; the message's own metadata is not read.
py::object extract_metadata(Args& a) {
    py::dict metadata;
    py::object params = rt::attr_or_none(a[1], "_params");
    if (rt::truthy(params)) {
        py::object given = rt::attr_or_none(params, "metadata");
        if (!given.is_none() && rt::truthy(given)) metadata.attr("update")(given);
    }
    py::object logger = a.global("logger");
    if (debug_enabled(logger)) logger.attr("debug")(cat({py::str("Final extracted metadata: "), metadata}));
    return metadata;
}

// _update_status(self, updater, state, message, params=None): every status
// update carries the task's elapsed time on the event's own metadata.
rt::Coro update_status(Args a) {
    py::object self = a[0], updater = a[1], state = a[2], message = a[3], params = a[4];
    py::object utc = a.global("timezone").attr(rt::name("utc"));
    py::object timestamp = a.global("datetime").attr(rt::name("now"))(utc).attr(rt::name("isoformat"))();
    if (params.is_none()) params = a.global("StatusUpdateParams")();

    py::object task_id = params.attr(rt::name("task_id"));
    if (task_id.is_none()) task_id = message.attr(rt::name("taskId"));
    py::object context_id = params.attr(rt::name("context_id"));
    if (context_id.is_none()) context_id = message.attr(rt::name("contextId"));
    if (task_id.is_none() || context_id.is_none()) {
        rt::raise(PyExc_ValueError, "task_id and context_id must be provided or available in the message");
    }
    // A non-empty dictionary of the caller is written into; an empty one is left alone.
    py::object metadata = params.attr(rt::name("metadata"));
    if (metadata.is_none() || !rt::truthy(metadata)) metadata = py::dict();
    try {
        rt::call_method(self, rt::name("_apply_cumulative_time"), task_id, metadata);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        a.global("logger").attr("warning")(
            cat({py::str("Failed to apply cumulative time for task "), task_id, py::str(": "), error_text(e)}));
    }

    py::object status = rt::call(a.global("TaskStatus"), {},
                                 {{"state", state}, {"message", message}, {"timestamp", timestamp}});
    py::object final = params.attr(rt::name("final"));
    py::object event = rt::call(a.global("TaskStatusUpdateEvent"), {},
                                {{"taskId", task_id},
                                 {"contextId", context_id},
                                 {"final", final},
                                 {"status", status},
                                 {"metadata", metadata}});

    // Queues that offer enqueue_status take it; the SDK's EventQueue has only
    // enqueue_event (probed without raising: this runs for every update).
    py::object queue = updater.attr(rt::name("event_queue"));
    bool fallback = !rt::has_attr(queue, "enqueue_status");
    if (!fallback) {
        try {
            py::object enqueue_status = queue.attr(rt::name("enqueue_status"));
            co_await enqueue_status(event);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            fallback = true;
        }
    }
    if (fallback) co_await queue.attr(rt::name("enqueue_event"))(event);
    co_return py::none();
}

// _execute_agent_processing(self, agent_processing_coro, updater, task_id, context_id=None)
//
// The processing is awaited through a shield, so that however often this
// request is cancelled (a second tasks/cancel, a client dropping the stream
// while a cancel is under way), the processing is cancelled once: a graph run
// cancelled again while it unwinds the first cancellation can lose its own
// clean-up (LangGraph's exit task, cancelled before it starts, never cancels
// the run's node tasks) and leave a started tool running to its end.
//
// The task's state is dropped after the cancellation or failure report, not
// before it, so that the report carries the task's real elapsed time.
rt::Coro execute_agent_processing(Args a) {
    py::object self = a[0], processing = a[1], updater = a[2], task_id = a[3], context_id = a[4];
    py::object asyncio = a.global("asyncio");
    py::object task = asyncio.attr("create_task")(processing);
    self.attr("_active_tasks")[task_id] = task;

    // Set when the request itself is cancelled (its client went away), not
    // only the processing (a cancel request): the cancellation goes on to the
    // caller after the report, so the request ends as cancelled.
    std::optional<py::error_already_set> request_cancelled;
    while (!rt::truthy(task.attr("done")())) {
        try {
            co_await asyncio.attr("shield")(task);
        } catch (py::error_already_set& e) {
            // The shield raises what the processing ended with, or the
            // cancellation of this request while the processing goes on.
            py::object current = asyncio.attr("current_task")();
            if (rt::is_cancelled(e) && current.attr("cancelling")().cast<int>() > 0) {
                if (!request_cancelled) request_cancelled = e;
                cancel_once(task);
            } else if (!rt::truthy(task.attr("done")())) {
                self.attr("_remove_active_task")(task_id);
                throw;
            }
        }
    }

    enum class Outcome { Finished, Cancelled, Failed } outcome = Outcome::Finished;
    std::optional<py::error_already_set> failure;
    try {
        co_await task;  // done: its result or its exception at once
    } catch (py::error_already_set& e) {
        if (rt::is_cancelled(e)) {
            outcome = Outcome::Cancelled;
        } else if (rt::is_exception(e)) {
            outcome = Outcome::Failed;
            failure = e;
        } else {
            self.attr("_remove_active_task")(task_id);
            throw;
        }
    }

    try {
        py::object logger = a.global("logger");
        if (outcome == Outcome::Cancelled) {
            logger.attr("info")(
                cat({py::str("Agent processing task "), task_id, py::str(" was cancelled by client request.")}));
            // Canceled is terminal in A2A: the report is final, so nobody waits for a later one.
            py::object params = a.global("StatusUpdateParams")(py::arg("final") = true, py::arg("task_id") = task_id,
                                                               py::arg("context_id") = context_id);
            py::object message = a.global("new_agent_text_message")(py::str("Task was cancelled by client."));
            co_await self.attr("_update_status")(updater, a.global("TaskState").attr("canceled"), message,
                                                 py::arg("params") = params);
        } else if (outcome == Outcome::Failed) {
            py::str text = error_text(*failure);
            {
                rt::Handling handling(*failure);
                logger.attr("error")(
                    cat({py::str("Error during agent execution for task "), task_id, py::str(": "), text}),
                    py::arg("exc_info") = true);
            }
            py::object params = a.global("StatusUpdateParams")(py::arg("final") = true, py::arg("task_id") = task_id,
                                                               py::arg("context_id") = context_id);
            py::object message = a.global("new_agent_text_message")(cat({py::str("Error during execution: "), text}));
            co_await self.attr("_update_status")(updater, a.global("TaskState").attr("failed"), message,
                                                 py::arg("params") = params);
        }
    } catch (...) {
        rt::pass_forced_unwind();
        self.attr("_remove_active_task")(task_id);
        throw;
    }
    self.attr("_remove_active_task")(task_id);
    if (request_cancelled) throw std::move(*request_cancelled);
    co_return py::none();
}

}  // namespace

void cancel_once(py::handle task) {
    if (rt::truthy(task.attr("done")()) || task.attr("cancelling")().cast<int>() > 0) return;
    task.attr("cancel")();
}

void define_lifecycle(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Any = g["Any"];
    py::object Optional = g["Optional"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object checks_result = g["Tuple"][py::make_tuple(Optional[g["TaskUpdater"]], Optional[str_t],
                                                         Optional[dict_str_any])];

    c.def("__init__", {Param("self")}, init,
          "Create the per-task dictionaries, keyed by A2A task id: running tasks, artifact hashes, streaming\n"
          "flags, streaming artifact ids and start times.",
          py::none());
    c.def("_remove_active_task", {Param("self"), Param("task_id").ann(str_t)}, remove_active_task,
          "Drop every per-task entry of the task id; an unknown id is no error.", py::none());
    c.def("_apply_cumulative_time",
          {Param("self"), Param("task_id").ann(str_t), Param("metadata").ann(Optional[dict_str_any])},
          apply_cumulative_time,
          "Write the seconds since the task's first timed update into the metadata under 'time'.\n\n"
          "The first call for a task starts its clock and writes 0.0; metadata None is left alone.",
          py::none());
    c.def("_handle_initial_execute_checks",
          {Param("self"), Param("context").ann(g["RequestContext"]), Param("event_queue").ann(g["EventQueue"])},
          initial_execute_checks,
          "Validate the request and open its task.\n\n"
          "Returns (updater, query, metadata) after submitting (new tasks only) and starting the task, or\n"
          "(None, None, None) after reporting a request without text as failed.",
          checks_result);
    c.def("_extract_metadata", {Param("self"), Param("context").ann(g["RequestContext"])}, extract_metadata,
          "Return a copy of the request parameters' metadata (empty when there is none).", dict_str_any);
    c.def("_update_status",
          {Param("self"), Param("updater").ann(g["TaskUpdater"]), Param("state").ann(g["TaskState"]),
           Param("message").ann(g["Message"]), Param("params", py::none()).ann(Optional[g["StatusUpdateParams"]])},
          update_status,
          "Send one task status update with a UTC timestamp and the task's elapsed time in its metadata.\n\n"
          "Ids missing from the parameters are taken from the message; ValueError when still missing.",
          py::none());
    c.def("_execute_agent_processing",
          {Param("self"), Param("agent_processing_coro").ann(Any), Param("updater").ann(g["TaskUpdater"]),
           Param("task_id").ann(str_t), Param("context_id", py::none()).ann(Optional[str_t])},
          execute_agent_processing,
          "Run the agent processing as a task kept under the task id until it ends.\n\n"
          "A cancellation is reported as canceled and a failure as failed; the task's state is dropped at\n"
          "the end in every case. A cancellation of the caller itself is raised again after the report.",
          py::none());
}

}  // namespace vesk_agents::a2a::server::base_executor
