// What a request of the served application reads of the stored task: the
// store is what every process serving the agent shares, so the request that
// runs a task reads it before it stores each update, and stops at an end
// stored by another request (a tasks/cancel on another process, or on
// another application on the same store).
//
// A run that reports nothing for a while (a long plain tool, a long model
// call) stores no update, so an end stored elsewhere also reaches it without
// one: an application on the same store object in this process tells the
// handlers that share it (no watching), and a store that other processes may
// share (anything but the in-memory store) is read once per interval while
// the request runs its task.
#include "groups.hpp"

namespace vesk_agents::a2a::server::served_app {
namespace {

// A run that asks for input hands its task back before its request settles:
// the client may answer as soon as it reads that status.
void hand_back_if_waiting(rt::Args& a, py::handle self, py::handle task_id, py::handle event) {
    py::object status = rt::attr_or_none(event, "status");
    if (!status.is_none() && py::object(status.attr("state")).equal(a.global("TaskState").attr("input_required"))) {
        self.attr("_working").attr("discard")(task_id);
    }
}

}  // namespace

// The events a task manager stores into the task.
bool is_task_event(rt::Args& a, py::handle event) {
    return rt::isinstance(event, a.global("Task")) || rt::isinstance(event, a.global("TaskStatusUpdateEvent")) ||
           rt::isinstance(event, a.global("TaskArtifactUpdateEvent"));
}

// The stored task when it is in a final state, else None: read from the
// store, not from a task manager's memory, since another process or another
// application on the same store may have ended it.
rt::Coro stored_end(rt::Args a, py::object self, py::object task_id) {
    py::object task = co_await self.attr("task_store").attr("get")(task_id);
    if (task.is_none() || !is_terminal(a, task.attr("status").attr("state"))) co_return py::none();
    co_return task;
}

// The state an event ends its task in, or None: a final state of a status
// update or a task.
py::object final_state_of(rt::Args& a, py::handle event) {
    py::object status = rt::attr_or_none(event, "status");
    if (status.is_none()) return py::none();
    py::object state = status.attr("state");
    return is_terminal(a, state) ? state : py::none();
}

// The final status update that ends a request's stream with the stored end
// of its task.
py::object end_event(rt::Args& a, py::handle task) {
    return a.global("TaskStatusUpdateEvent")(py::arg("taskId") = task.attr("id"),
                                             py::arg("contextId") = task.attr("contextId"),
                                             py::arg("status") = task.attr("status"), py::arg("final") = true);
}

// Cancels this process's run of a task as tasks/cancel cancels it: a run
// that has not begun yet never starts; a running one is cancelled by the
// executor, whose own report goes to a queue nobody reads. Nothing is done
// for a task no request of this process runs.
rt::Coro cancel_local_run(rt::Args a, py::object self, py::object task) {
    py::object task_id = task.attr("id");
    if (!rt::contains(self.attr("_working"), task_id)) co_return py::none();
    py::object starting = self.attr("_starting");
    if (rt::contains(starting, task_id)) {
        starting[task_id] = py::bool_(true);
        co_return py::none();
    }
    py::object request = a.global("RequestContext")(py::none(), py::arg("task_id") = task_id,
                                                    py::arg("context_id") = task.attr("contextId"),
                                                    py::arg("task") = task);
    co_await self.attr("agent_executor").attr("cancel")(request, a.global("EventQueue")());
    co_return py::none();
}

// Cancels this process's run of a task whose end another request stored,
// saying so in the log; nothing for a task no request here runs.
rt::Coro cancel_stored_elsewhere(rt::Args a, py::object self, py::object ended) {
    py::object task_id = ended.attr("id");
    if (!rt::contains(self.attr("_working"), task_id)) co_return py::none();
    a.global("logger").attr("info")(
        py::str("Task {} was stored {} by another request; its run here is cancelled and nothing is stored over it.")
            .format(task_id, ended.attr("status").attr("state").attr("value")));
    co_await cancel_local_run(a, self, ended);
    co_return py::none();
}

// A watcher is cancelled only while it waits between two reads. A read in
// flight is left to finish (cut in the middle, a database driver's connect
// or query leaves its connection broken: the pool throws it away, and an
// abandoned connect's failure is logged as never retrieved); the watcher
// then drops its answer and ends.
void stop_watching(py::handle self, py::handle task_id) {
    py::object watcher = self.attr("_watchers").attr("pop")(task_id, py::none());
    if (watcher.is_none() || self.attr("_watch_reads").attr("get")(task_id).is(watcher)) return;
    watcher.attr("cancel")();
}

rt::Coro finish_watching(rt::Args a, py::object self, py::object task_id) {
    stop_watching(self, task_id);
    py::object reading = self.attr("_watch_reads").attr("get")(task_id);
    // asyncio.wait leaves the watcher running if this wait is cancelled, and
    // raises nothing of the watcher's.
    if (!reading.is_none()) co_await a.global("asyncio").attr("wait")(py::make_tuple(reading));
    co_return py::none();
}

// A store that only this process can hold: the in-memory store, whose
// writers all tell the handlers that share it.
bool needs_watching(rt::Args& a, py::handle store) { return !rt::isinstance(store, a.global("InMemoryTaskStore")); }

void watch_stored_end(rt::Args& a, py::handle self, py::handle task_id) {
    if (!needs_watching(a, self.attr("task_store"))) return;
    py::object watcher = a.global("asyncio").attr("create_task")(self.attr("_watch_stored_end")(task_id));
    rt::keep_task(watcher);
    self.attr("_watchers")[task_id] = watcher;
}

// _watch_stored_end(self, task_id): reads the stored task once per
// _stored_end_interval seconds until it finds it ended, then cancels the run
// here. The request stops it once it stores its task's end itself or
// settles; a read in flight then finishes and its answer, an end or a
// failure, is dropped (the end may be the request's own, being written). A
// failed read is logged once (the store may be down for a while; the run's
// own next update meets the same failure) and the watch goes on.
//
// While it reads, the watcher is in _watch_reads under the task id, so that
// a stop leaves the read alone and the request's clean-up waits for it.
rt::Coro watch_stored_end_loop(rt::Args a) {
    py::object self = a[0], task_id = a[1];
    py::object sleep = a.global("asyncio").attr("sleep");
    py::object watchers = self.attr("_watchers"), reads = self.attr("_watch_reads");
    py::object current = a.global("asyncio").attr("current_task")();
    auto read_over = [&] {
        if (reads.attr("get")(task_id).is(current)) reads.attr("pop")(task_id);
    };
    bool failing = false;
    py::object ended = py::none();
    while (ended.is_none()) {
        co_await sleep(self.attr("_stored_end_interval"));
        // Nothing is awaited between the end of the sleep and the mark: a stop
        // meanwhile cancels the watcher before its read begins.
        reads[task_id] = current;
        py::object failure = py::none();
        try {
            ended = co_await stored_end(a, self, task_id);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) {
                read_over();
                throw;
            }
            failure = e.value();
        }
        read_over();
        if (!watchers.attr("get")(task_id).is(current)) co_return py::none();
        if (failure.is_none()) {
            failing = false;
        } else {
            if (!failing) {
                a.global("logger").attr("warning")(
                    py::str("Could not read task {} from the task store to learn of a cancel: {}").format(task_id,
                                                                                                       failure));
            }
            failing = true;
        }
    }
    // Out of the table first: the run's cancellation makes the request stop
    // its watcher, which must not cut the executor's cancel awaited here.
    watchers.attr("pop")(task_id);
    co_await cancel_stored_elsewhere(a, self, ended);
    co_return py::none();
}

// Cancels the runs of the task on the other handlers on this handler's
// store object, once this one has stored its end.
rt::Coro cancel_runs_on_the_same_store(rt::Args a, py::object self, py::object ended) {
    py::object peers = a.global("_handlers_by_store").attr("get")(self.attr("task_store"));
    if (peers.is_none()) co_return py::none();
    for (py::handle peer : py::list(peers)) {
        if (!peer.is(self)) co_await cancel_stored_elsewhere(a, py::reinterpret_borrow<py::object>(peer), ended);
    }
    co_return py::none();
}

// Stores one event of the task this request runs, the one road of every
// request that runs a task (blocking and non-blocking sends, streams).
// Answers (the event to hand to the client, the stored end or None). When
// the stored task is in a final state (a cancel elsewhere stored it), the
// event is not stored, the run here is cancelled, and the client is handed
// the stored end, as the store keeps it (the run's own report of its
// cancellation, the next event once the watch has cancelled it, says it in
// other words); the request then stops reading its events, which its
// clean-up drains.
//
// The read and the write are two store calls: a cancel stored between them
// is written over (the stores have no compare-and-set). The in-memory store
// answers both without suspending, so within one process nothing comes
// between them; a database store leaves the window of one round trip.
rt::Coro store_event(rt::Args a, py::object self, py::object task_manager, py::object task_id, py::object event) {
    if (!is_task_event(a, event)) co_return py::make_tuple(event, py::none());
    py::object ended = co_await stored_end(a, self, task_id);
    if (ended.is_none()) {
        // An end stored here is this request's own: nothing is left to watch
        // for, and a read made while it is written must not take it for one
        // stored elsewhere.
        if (!final_state_of(a, event).is_none()) stop_watching(self, task_id);
        co_await task_manager.attr("process")(event);
        hand_back_if_waiting(a, self, task_id, event);
        co_return py::make_tuple(event, py::none());
    }
    stop_watching(self, task_id);
    co_await cancel_stored_elsewhere(a, self, ended);
    co_return py::make_tuple(end_event(a, ended), ended);
}

// Rethrows a request's failure. An unexpected one (neither a ServerError,
// which carries its own answer, nor a cancellation) is logged with its trace
// under the request's id and becomes an internal error in the package's own
// words: its text (a database's statement and parameters, say) stays in the
// server's log.
[[noreturn]] void raise_failure(rt::Args& a, py::handle context, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e) || e.matches(a.global("ServerError"))) throw;
        rt::Handling handling(e);
        py::object request_id = py::none();
        if (!context.is_none()) request_id = context.attr("state").attr("get")(kRequestIdKey);
        a.global("logger").attr("error")(py::str("Request {} failed: {}").format(request_id, e.value()),
                                         py::arg("exc_info") = true);
        py::object error = a.global("InternalError")(py::arg("message") = py::str(kInternalErrorText));
        rt::raise_from(a.global("ServerError")(py::arg("error") = error), e);
    }
}

}  // namespace vesk_agents::a2a::server::served_app
