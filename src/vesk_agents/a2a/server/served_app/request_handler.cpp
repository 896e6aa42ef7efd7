// _RequestHandler: the SDK's DefaultRequestHandler with the message and
// cancel operations rebuilt from its own pieces (request set-up, event
// consumer, task manager), so that
// - a request the client abandons (a dropped stream) cancels the agent's
//   work once, keeps storing what the agent still sends, ends the task
//   canceled and leaves no queue, producer or table entry behind;
// - a resubscribed stream the client drops leaves no tap on the task's queue
//   (the task and its other streams go on);
// - a non-blocking message/send answers with the task at once;
// - a message to a task is checked against it before it touches it, and a
//   task runs one request at a time: a message to a task that is still
//   working is refused, so no run goes on untracked and no answer is lost;
// - tasks/cancel refuses a finished task and, against a running one, waits
//   for the request that runs it to settle, so the stream and the store end
//   in the one final state the stream delivered; a cancel and a message
//   racing for a task waiting for input have one outcome: the cancel claims
//   the task as a message does, and whichever claims it first, the other
//   meets its result;
// - a terminal state once stored is never overwritten;
// - tasks/get gives the latest historyLength messages of the history.
//
// The task store is what every process serving the agent shares (several
// processes on one database, or several applications on one store); what a
// request here keeps in memory is this process's alone (stored_task.cpp
// holds the reads of the stored task). So:
// - the request that runs a task reads the stored task before it stores
//   each update of it: a task stored in a final state it did not reach here
//   (a tasks/cancel on another process) is not written over; its run here
//   is cancelled as a local cancel cancels it, and the request answers, or
//   its stream ends, with the stored end; a run that stores no update
//   meanwhile learns of that end within about a second (see
//   stored_task.cpp);
// - a message to a task stored as submitted or working is refused whichever
//   process runs it, as a message to a task working here is;
// - tasks/resubscribe to a task that runs in no request of this process
//   says so (UnsupportedOperationError), tasks/get being the way to read it;
// - an unexpected failure of a streamed request is logged under the
//   request's id and answered as an internal error in the package's own
//   words, never with the failure's text.
//
// Every request registers a future in _settling under its task id, resolved
// when its clean-up is over; the clean-up runs as a task of its own that the
// request awaits shielded, so a cancellation of the request (the SSE
// response's cancel scope cancels again and again) never reaches it. Its task
// id is in _working from the moment the request claims the task until the
// run hands the task back: it asks for input, or the request settles; and in
// _starting until its run begins, with True once a cancel asked for the run
// never to start. A cancel of a task nothing runs holds only a _settling
// entry, so a message racing it waits for it instead of being refused.
#include "groups.hpp"

namespace vesk_agents::a2a::server::served_app {
namespace {

using rt::Args;
using rt::Param;

py::object invalid_params(Args& a, py::object message) {
    return a.global("ServerError")(py::arg("error") = a.global("InvalidParamsError")(py::arg("message") = message));
}

// The state as the wire names it ("completed"): formatting the enum member
// itself gives its Python name (TaskState.completed).
py::object in_terminal_state(Args& a, py::handle task) {
    py::object state = task.attr("status").attr("state").attr("value");
    return invalid_params(a, py::str("Task {} is in terminal state: {}").format(task.attr("id"), state));
}

// Ends a request's claim on its task: the task takes messages again and the
// requests waiting for this one to settle go on. Its watch is stopped (the
// clean-up of a request that ran its task has already waited for it; the
// other callers end before a watch starts).
void release_request(py::handle self, py::handle task_id, py::handle settled) {
    stop_watching(self, task_id);
    self.attr("_working").attr("discard")(task_id);
    self.attr("_starting").attr("pop")(task_id, py::none());
    py::object settling = self.attr("_settling");
    if (settling.attr("get")(task_id).is(settled)) settling.attr("pop")(task_id);
    if (!rt::truthy(settled.attr("done")())) settled.attr("set_result")(py::none());
}

// _open_request(self, params, context)
//
// The SDK's message set-up with the checks of the named task first, so a
// refused message changes no stored task: a finished task, another context,
// a task still working (here, or stored as submitted or working by whichever
// process runs it) are refused before the message is added to the history.
// A task whose run has handed it back but whose request is still settling
// is waited for. The checks and the claim of the task are made
// with no await between them, so of two messages racing for one task only
// one runs it. Answers (task_manager, task_id, queue, aggregator, producer,
// settled).
rt::Coro open_request(Args a) {
    py::object self = a[0], params = a[1], context = a[2];
    py::object message = params.attr("message");
    py::object task_manager = a.global("TaskManager")(
        py::arg("task_id") = message.attr("taskId"), py::arg("context_id") = message.attr("contextId"),
        py::arg("task_store") = self.attr("task_store"), py::arg("initial_message") = message);
    py::object task_id = message.attr("taskId");
    py::object task = py::none();
    while (!task_id.is_none()) {
        task = co_await self.attr("task_store").attr("get")(task_id);
        if (!task.is_none()) {
            if (is_terminal(a, task.attr("status").attr("state"))) rt::raise(in_terminal_state(a, task));
            py::object context_id = message.attr("contextId");
            if (!context_id.is_none() && !context_id.equal(task.attr("contextId"))) {
                rt::raise(invalid_params(a, py::str("bad context id")));
            }
        }
        bool working = rt::contains(self.attr("_working"), task_id);
        if (!working && !task.is_none()) {
            py::object state = task.attr("status").attr("state");
            py::object states = a.global("TaskState");
            working = state.equal(states.attr("submitted")) || state.equal(states.attr("working"));
        }
        if (working) {
            rt::raise(invalid_params(
                a, py::str("Task {} is still working and takes no message until it asks for input").format(task_id)));
        }
        py::object previous = self.attr("_settling").attr("get")(task_id);
        if (previous.is_none()) break;
        co_await a.global("asyncio").attr("shield")(previous);
    }
    // The id the request context would give a new task.
    if (task_id.is_none()) task_id = py::str(a.global("uuid").attr("uuid4")());
    self.attr("_working").attr("add")(task_id);
    self.attr("_starting")[task_id] = py::bool_(false);
    py::object settled = a.global("asyncio").attr("get_running_loop")().attr("create_future")();
    self.attr("_settling")[task_id] = settled;

    py::object queue, producer;
    std::exception_ptr failure;
    try {
        py::object request = co_await self.attr("_request_context_builder").attr("build")(
            py::arg("params") = params, py::arg("task_id") = task_id,
            py::arg("context_id") = message.attr("contextId"), py::arg("task") = task,
            py::arg("context") = context);
        if (!task.is_none()) task_manager.attr("update_with_message")(message, task);
        py::object configuration = params.attr("configuration");
        py::object push_store = self.attr("_push_config_store");
        if (rt::truthy(push_store) && !configuration.is_none() &&
            rt::truthy(configuration.attr("pushNotificationConfig"))) {
            co_await push_store.attr("set_info")(task_id, configuration.attr("pushNotificationConfig"));
        }
        queue = co_await self.attr("_queue_manager").attr("create_or_tap")(task_id);
        producer = a.global("asyncio").attr("create_task")(self.attr("_run_event_stream")(request, queue));
        co_await self.attr("_register_producer")(task_id, producer);
    } catch (...) {
        failure = rt::caught();
    }
    if (failure) {
        release_request(self, task_id, settled);
        std::rethrow_exception(failure);
    }
    watch_stored_end(a, self, task_id);
    py::object aggregator = a.global("ResultAggregator")(task_manager);
    co_return py::make_tuple(task_manager, task_id, queue, aggregator, producer, settled);
}

// _run_event_stream(self, request, queue): the SDK's run of the executor,
// unless a cancel reached the request before its run began: then the run
// never starts and the executor's cancel reports the task's end into the
// request's own queue, so the request ends canceled with nothing answered.
rt::Coro run_event_stream(Args a) {
    py::object self = a[0], request = a[1], queue = a[2];
    py::object cancelled = self.attr("_starting").attr("pop")(request.attr("task_id"), py::bool_(false));
    py::object executor = self.attr("agent_executor");
    co_await executor.attr(rt::truthy(cancelled) ? "cancel" : "execute")(request, queue);
    co_await queue.attr("close")();
    co_return py::none();
}

// The SDK's consumer learns of the agent's failure through a done callback
// that reads task.exception(), which raises for a cancelled producer; a
// cancelled producer is no failure to report here.
py::object report_agent_failure(Args& a) {
    py::object consumer = a[0], producer = a[1];
    if (!rt::truthy(producer.attr("cancelled")())) consumer.attr("agent_task_callback")(producer);
    return py::none();
}

py::object watched_consumer(Args& a, py::object queue, py::object producer) {
    py::object consumer = a.global("EventConsumer")(queue);
    producer.attr("add_done_callback")(a.global("functools").attr("partial")(a.global("_report_agent_failure"), consumer));
    return consumer;
}

// Stores an event of an abandoned request, unless the stored task has
// already reached a final state: a run stopped just after its final report
// may still report its cancellation, a cancel elsewhere may have ended it,
// and a final state once stored stays.
rt::Coro store_unless_finished(Args a, py::object self, py::object task_manager, py::object task_id,
                               py::object event) {
    if (!is_task_event(a, event)) co_return py::none();
    py::object ended = co_await stored_end(a, self, task_id);
    if (ended.is_none()) co_await task_manager.attr("process")(event);
    co_return py::none();
}

// Stores a canceled end for a task that an abandoned request left unfinished
// (the agent was stopped before it could report, or never started).
rt::Coro store_canceled_end(Args a, py::object self, py::object task_manager, py::object task_id) {
    py::object task = co_await self.attr("task_store").attr("get")(task_id);
    if (task.is_none() || is_terminal(a, task.attr("status").attr("state"))) co_return py::none();
    py::object timestamp = a.global("datetime").attr("now")(a.global("timezone").attr("utc")).attr("isoformat")();
    py::object message = a.global("new_agent_text_message")(py::str("Task was cancelled: the client went away."),
                                                            py::arg("context_id") = task.attr("contextId"),
                                                            py::arg("task_id") = task_id);
    py::object status = a.global("TaskStatus")(py::arg("state") = a.global("TaskState").attr("canceled"),
                                               py::arg("message") = message, py::arg("timestamp") = timestamp);
    py::object event = a.global("TaskStatusUpdateEvent")(py::arg("taskId") = task_id,
                                                         py::arg("contextId") = task.attr("contextId"),
                                                         py::arg("final") = true, py::arg("status") = status);
    co_await task_manager.attr("process")(event);
    co_return py::none();
}

// One store call of a request's clean-up, of an event or (None) of the
// canceled end. Answers whether it stored: a failure (the store is down) is
// logged and ends the storing, not the clean-up, which still drains the
// queue (its producer's close waits for every event to be taken) and closes
// it.
rt::Coro store_in_clean_up(Args a, py::object self, py::object task_manager, py::object task_id, py::object event) {
    bool stored = true;
    try {
        if (event.is_none()) {
            co_await store_canceled_end(a, self, task_manager, task_id);
        } else {
            co_await store_unless_finished(a, self, task_manager, task_id, event);
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        a.global("logger").attr("error")(
            py::str("Storing the events of the abandoned request for task {} failed: {}").format(task_id, e.value()),
            py::arg("exc_info") = true);
        stored = false;
    }
    co_return py::bool_(stored);
}

// _settle(self, task_manager, queue, producer, task_id, settled, abandoned)
//
// Waits for the producer while keeping its queue flowing (a producer that
// reports its cancellation must never wait on a full queue nobody reads);
// events of an abandoned request are stored, so the task store holds what
// the agent did up to its canceled end. Then closes the queue, ends the
// request's watch of its stored task and drops the request's entries.
// Failures are logged: nobody awaits this task's result after an abandoned
// request.
rt::Coro settle(Args a) {
    py::object self = a[0], task_manager = a[1], queue = a[2], producer = a[3], task_id = a[4], settled = a[5];
    bool storing = rt::truthy(a[6]);
    py::object asyncio = a.global("asyncio");
    py::object events = queue.attr("queue");
    std::exception_ptr failure;
    try {
        while (!rt::truthy(producer.attr("done")())) {
            py::object getter = asyncio.attr("ensure_future")(events.attr("get")());
            py::list waiting;
            waiting.append(getter);
            waiting.append(producer);
            co_await asyncio.attr("wait")(waiting, py::arg("return_when") = asyncio.attr("FIRST_COMPLETED"));
            if (!rt::truthy(getter.attr("done")())) {
                getter.attr("cancel")();
                continue;
            }
            py::object event = getter.attr("result")();
            events.attr("task_done")();
            if (storing) storing = rt::truthy(co_await store_in_clean_up(a, self, task_manager, task_id, event));
        }
        while (!rt::truthy(events.attr("empty")())) {
            py::object event = events.attr("get_nowait")();
            events.attr("task_done")();
            if (storing) storing = rt::truthy(co_await store_in_clean_up(a, self, task_manager, task_id, event));
        }
        if (storing) co_await store_in_clean_up(a, self, task_manager, task_id, py::none());
        co_await self.attr("_queue_manager").attr("close")(task_id);
    } catch (py::error_already_set& e) {
        if (rt::is_exception(e)) {
            rt::Handling handling(e);
            a.global("logger").attr("error")(
                py::str("Clean-up of the request for task {} failed: {}").format(task_id, e.value()),
                py::arg("exc_info") = true);
        } else {
            failure = std::current_exception();
        }
    }
    // A read of the stored task still in flight is waited for, so no watch
    // outlives its request; the request's own cancellation never reaches this
    // task (the request awaits it shielded, or it runs in the background).
    try {
        co_await finish_watching(a, self, task_id);
    } catch (...) {
        std::exception_ptr cut = rt::caught();
        if (!failure) failure = cut;
    }
    py::object running = self.attr("_running_agents");
    if (running.attr("get")(task_id).is(producer)) running.attr("pop")(task_id);
    release_request(self, task_id, settled);
    if (failure) std::rethrow_exception(failure);
    co_return py::none();
}

py::object start_settling(Args& a, py::object self, py::object task_manager, py::object queue, py::object producer,
                          py::object task_id, py::object settled, bool abandoned) {
    // The request is ending its run itself: an end stored meanwhile is its own.
    stop_watching(self, task_id);
    if (abandoned) producer.attr("cancel")();
    py::object task = a.global("asyncio").attr("create_task")(
        self.attr("_settle")(task_manager, queue, producer, task_id, settled, py::bool_(abandoned)));
    rt::keep_task(task);
    return task;
}

// Enters the handler among those on its store object, which a cancel stored
// by any of them reaches. A store that cannot be a weak key (unhashable, or
// no weak references) is shared by none.
void share_store(Args& a, py::handle self) {
    py::object registry = a.global("_handlers_by_store");
    try {
        py::object store = self.attr("task_store");
        py::object handlers = registry.attr("get")(store);
        if (handlers.is_none()) {
            handlers = a.global("weakref").attr("WeakSet")();
            registry[store] = handlers;
        }
        handlers.attr("add")(self);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
}

// __init__(self, *args, **kwargs)
py::object init(Args& a) {
    py::tuple args = a[1];
    py::dict kwargs = a[2];
    a.super_().attr("__init__")(*args, **kwargs);
    a[0].attr("_settling") = py::dict();
    a[0].attr("_working") = py::set();
    a[0].attr("_starting") = py::dict();
    a[0].attr("_watchers") = py::dict();
    a[0].attr("_watch_reads") = py::dict();
    share_store(a, a[0]);
    return py::none();
}

rt::AsyncGen on_message_send_stream(Args a) {
    py::object self = a[0], params = a[1], context = a[2];
    py::tuple setup;
    std::exception_ptr refused;
    try {
        setup = co_await self.attr("_open_request")(params, context);
    } catch (...) {
        refused = rt::caught();
    }
    if (refused) raise_failure(a, context, refused);
    py::object task_manager = setup[0], task_id = setup[1], queue = setup[2], aggregator = setup[3],
               producer = setup[4], settled = setup[5];
    py::object consumer = watched_consumer(a, queue, producer);

    bool finished = false;
    std::exception_ptr failure;
    try {
        py::object Task = a.global("Task");
        py::object events = consumer.attr("consume_all")();
        while (true) {
            py::object event = co_await rt::anext(events);
            if (event.is(rt::exhausted())) break;
            py::tuple stored = co_await store_event(a, self, task_manager, task_id, event);
            py::object delivered = stored[0];
            if (rt::isinstance(delivered, Task)) self.attr("_validate_task_id_match")(task_id, delivered.attr("id"));
            co_await self.attr("_send_push_notification_if_needed")(task_id, aggregator);
            co_yield delivered;
            if (!stored[1].is_none()) break;
        }
        finished = true;
    } catch (...) {
        failure = rt::caught();
    }
    // Nothing is awaited on the way out of an abandoned stream: the request
    // is being cancelled (or closed) and every await would be cut short.
    py::object settling = start_settling(a, self, task_manager, queue, producer, task_id, settled, !finished);
    if (failure) raise_failure(a, context, failure);
    co_await a.global("asyncio").attr("shield")(settling);
    co_return;
}

// The rest of a non-blocking send's events, stored as they come, then the
// request's clean-up.
rt::Coro continue_in_background(Args a) {
    py::object self = a[0], events = a[1], task_manager = a[2], queue = a[3], producer = a[4], task_id = a[5],
               settled = a[6];
    bool failed = false;
    try {
        while (true) {
            py::object event = co_await rt::anext(events);
            if (event.is(rt::exhausted())) break;
            py::tuple stored = co_await store_event(a, self, task_manager, task_id, event);
            if (!stored[1].is_none()) break;
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        a.global("logger").attr("error")(py::str("Agent execution for task {} failed: {}").format(task_id, e.value()),
                                         py::arg("exc_info") = true);
        failed = true;
    }
    co_await self.attr("_settle")(task_manager, queue, producer, task_id, settled, py::bool_(failed));
    co_return py::none();
}

// message/send: waits for the final result, unless the configuration says
// blocking: false or the task needs authorization; then the task as it is
// after its first event is the answer and the rest is stored in the
// background.
rt::Coro on_message_send(Args a) {
    py::object self = a[0], params = a[1], context = a[2];
    py::object configuration = params.attr("configuration");
    bool blocking = configuration.is_none() || configuration.attr("blocking").ptr() != Py_False;
    py::tuple setup = co_await self.attr("_open_request")(params, context);
    py::object task_manager = setup[0], task_id = setup[1], queue = setup[2], aggregator = setup[3],
               producer = setup[4], settled = setup[5];
    py::object consumer = watched_consumer(a, queue, producer);
    py::object events = consumer.attr("consume_all")();

    py::object result;
    bool in_background = false;
    std::exception_ptr failure;
    try {
        py::object Message = a.global("Message"), Task = a.global("Task");
        py::object auth_required = a.global("TaskState").attr("auth_required");
        while (true) {
            py::object event = co_await rt::anext(events);
            if (event.is(rt::exhausted())) break;
            if (rt::isinstance(event, Message)) {
                result = event;
                break;
            }
            py::tuple stored = co_await store_event(a, self, task_manager, task_id, event);
            if (!stored[1].is_none()) {
                result = stored[1];
                break;
            }
            py::object status = rt::attr_or_none(event, "status");
            if (!blocking || (!status.is_none() && py::object(status.attr("state")).equal(auth_required))) {
                in_background = true;
                break;
            }
        }
        if (!result) result = co_await task_manager.attr("get_task")();
        if (result.is_none()) rt::raise(a.global("ServerError")(py::arg("error") = a.global("InternalError")()));
        if (rt::isinstance(result, Task)) self.attr("_validate_task_id_match")(task_id, result.attr("id"));
        co_await self.attr("_send_push_notification_if_needed")(task_id, aggregator);
    } catch (...) {
        failure = rt::caught();
    }
    if (in_background && !failure) {
        py::object rest = a.global("asyncio").attr("create_task")(
            self.attr("_continue_in_background")(events, task_manager, queue, producer, task_id, settled));
        rt::keep_task(rest);
        co_return result;
    }
    py::object settling = start_settling(a, self, task_manager, queue, producer, task_id, settled, bool(failure));
    co_await a.global("asyncio").attr("shield")(settling);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (py::error_already_set& e) {
            if (rt::is_exception(e)) {
                rt::Handling handling(e);
                a.global("logger").attr("error")(py::str("Agent execution failed. Error: {}").format(e.value()));
            }
            throw;
        }
    }
    co_return result;
}

// Detaches a resubscribed stream's tap from the task's queue and drops the
// events it still holds. A tap nobody reads would take every later event of
// the task, block the agent's enqueues once full, and make the closing of
// the task's queue (the end of the request that runs it) wait for ever for
// those events to be read.
void release_tap(py::handle queue, py::handle tap) {
    py::list kept;
    for (py::handle child : queue.attr("_children")) {
        if (!child.is(tap)) kept.append(child);
    }
    // A new list: an enqueue going over the children meanwhile goes on over
    // the old one and skips none of the others.
    queue.attr("_children") = kept;
    py::object events = tap.attr("queue");
    while (!rt::truthy(events.attr("empty")())) {
        events.attr("get_nowait")();
        events.attr("task_done")();
    }
}

// tasks/resubscribe: the SDK's, with the stream's tap released however the
// stream ends. The events are the task's own request's, which stores them;
// a resubscribed stream only delivers them, and ends, as that request does,
// with the stored end when a cancel elsewhere ended the task. A task stored
// but run by no request of this process (another process runs it, or none
// does) cannot be followed here: UnsupportedOperationError says so.
rt::AsyncGen on_resubscribe_to_task(Args a) {
    py::object self = a[0], params = a[1], context = a[2];
    py::object task, queue;
    std::exception_ptr refused;
    try {
        task = co_await self.attr("task_store").attr("get")(params.attr("id"));
        if (task.is_none()) rt::raise(a.global("ServerError")(py::arg("error") = a.global("TaskNotFoundError")()));
        if (is_terminal(a, task.attr("status").attr("state"))) rt::raise(in_terminal_state(a, task));
        queue = co_await self.attr("_queue_manager").attr("get")(task.attr("id"));
        if (queue.is_none()) {
            py::object error = a.global("UnsupportedOperationError")(
                py::arg("message") = py::str("Task {} is not running in this server process, so it cannot be "
                                             "resubscribed to here; read it with tasks/get.")
                                         .format(task.attr("id")));
            rt::raise(a.global("ServerError")(py::arg("error") = error));
        }
    } catch (...) {
        refused = rt::caught();
    }
    if (refused) raise_failure(a, context, refused);
    py::object task_id = task.attr("id");
    py::object tap = queue.attr("tap")();

    std::exception_ptr failure;
    try {
        py::object events = a.global("EventConsumer")(tap).attr("consume_all")();
        while (true) {
            py::object event = co_await rt::anext(events);
            if (event.is(rt::exhausted())) break;
            py::object state = final_state_of(a, event);
            if (!state.is_none()) {
                py::object ended = co_await stored_end(a, self, task_id);
                if (!ended.is_none() && !py::object(ended.attr("status").attr("state")).equal(state)) {
                    event = end_event(a, ended);
                }
            }
            co_yield event;
        }
    } catch (...) {
        failure = rt::caught();
    }
    release_tap(queue, tap);
    if (failure) raise_failure(a, context, failure);
    co_return;
}

// tasks/get: the stored task with only the latest historyLength messages of
// its history (0: none; absent or beyond the history's size, however large:
// all); the stored task stays whole.
rt::Coro on_get_task(Args a) {
    py::object params = a[1], context = a[2];
    py::object task = co_await a.super_().attr("on_get_task")(params, context);
    py::object length = params.attr("historyLength");
    if (length.is_none() || task.is_none() || task.attr("history").is_none()) co_return task;
    py::list history(task.attr("history"));
    Py_ssize_t size = py::len(history);
    auto kept = static_cast<Py_ssize_t>(rt::clamped(length, 0, size));
    py::dict update;
    update["history"] = history[py::slice(size - kept, size, 1)];
    co_return task.attr("model_copy")(py::arg("update") = update);
}

py::object not_cancelable(Args& a, py::handle task) {
    py::object state = task.attr("status").attr("state");
    py::object error = a.global("TaskNotCancelableError")(
        py::arg("message") = py::str("Task {} is {} and can no longer be canceled").format(task.attr("id"),
                                                                                           state.attr("value")));
    return a.global("ServerError")(py::arg("error") = error);
}

// tasks/cancel. A task in a final state is not cancelable and stays as it
// is. A running task's processing is cancelled by the executor (a run that
// has not begun yet never starts); its report reaches the client through the
// running request's own stream (the report the executor sends itself goes to
// a queue nobody reads), and the answer is the task once that request has
// settled: canceled, or not cancelable when the work finished first. A task
// nothing runs (it waits for input, or its request was abandoned before it
// began) is claimed by the cancel, as a message claims it, with no await
// between the checks and the claim; the SDK's cancel then reports it
// canceled, and a message racing the cancel waits for it and meets the
// canceled task. Every wait ends in the checks again: a message may have
// claimed the task meanwhile, and its run is then the one to stop. A task
// that another application on the same store object runs in this process
// has its run there cancelled once its end is stored, before the answer.
rt::Coro on_cancel_task(Args a) {
    py::object self = a[0], params = a[1], context = a[2];
    py::object store = self.attr("task_store");
    py::object task_id = params.attr("id");
    py::object canceled = a.global("TaskState").attr("canceled");
    bool waited = false;
    while (true) {
        py::object task = co_await store.attr("get")(task_id);
        if (task.is_none()) rt::raise(a.global("ServerError")(py::arg("error") = a.global("TaskNotFoundError")()));
        py::object state = task.attr("status").attr("state");
        if (is_terminal(a, state)) {
            if (waited && state.equal(canceled)) co_return task;
            rt::raise(not_cancelable(a, task));
        }
        py::object settled = self.attr("_settling").attr("get")(task_id);
        if (settled.is_none()) break;
        co_await cancel_local_run(a, self, task);
        co_await a.global("asyncio").attr("shield")(settled);
        waited = true;
    }
    py::object settled = a.global("asyncio").attr("get_running_loop")().attr("create_future")();
    self.attr("_settling")[task_id] = settled;
    py::object result;
    std::exception_ptr failure;
    try {
        result = co_await a.super_().attr("on_cancel_task")(params, context);
    } catch (...) {
        failure = rt::caught();
    }
    release_request(self, task_id, settled);
    if (failure) std::rethrow_exception(failure);
    co_await cancel_runs_on_the_same_store(a, self, result);
    co_return result;
}

}  // namespace

void define_request_handler(rt::Scope& m) {
    m.def("_report_agent_failure", {Param("consumer"), Param("producer")}, report_agent_failure,
          "Hand a producer's failure to its event consumer; a cancelled producer is none.", py::none());

    m.set("weakref", rt::import("weakref"));
    m.set("_handlers_by_store", rt::import("weakref").attr("WeakKeyDictionary")());

    rt::ClassBuilder c = m.cls("_RequestHandler", py::make_tuple(m.get("DefaultRequestHandler")), py::dict(),
                               "The A2A SDK's request handler with final cancels, non-blocking sends and the clean-up\n"
                               "of requests their clients abandon.");
    py::object optional_context = py::none();
    c.def("__init__", {Param("self"), rt::star("args"), rt::starstar("kwargs")}, init,
          "Create the handler as the SDK's, with no request settling yet.", py::none());
    c.def("on_message_send", {Param("self"), Param("params"), Param("context", optional_context)}, on_message_send,
          "Handle message/send: the final task or message, or with blocking false the task at once.");
    c.def("on_message_send_stream", {Param("self"), Param("params"), Param("context", optional_context)},
          on_message_send_stream,
          "Handle message/stream: the agent's events as they come; a stream the client drops cancels\n"
          "the agent's work and ends the task canceled.");
    c.def("on_resubscribe_to_task", {Param("self"), Param("params"), Param("context", optional_context)},
          on_resubscribe_to_task,
          "Handle tasks/resubscribe: the running task's events from now on; a stream the client drops\n"
          "leaves the task and its other streams as they are.");
    c.def("on_get_task", {Param("self"), Param("params"), Param("context", optional_context)}, on_get_task,
          "Handle tasks/get: the stored task, with only the latest historyLength messages of its\n"
          "history when the request gives one.");
    c.def("on_cancel_task", {Param("self"), Param("params"), Param("context", optional_context)}, on_cancel_task,
          "Handle tasks/cancel: the canceled task, or TaskNotCancelableError for a task that has\n"
          "finished.");
    c.def("_open_request", {Param("self"), Param("params"), Param("context")}, open_request,
          "Check a message against the task it names and claim the task for its run: the task\n"
          "manager, task id, queue, result aggregator, producer and the request's settled future.");
    c.def("_run_event_stream", {Param("self"), Param("request"), Param("queue")}, run_event_stream,
          "Run the executor for the request, or, when a cancel came before the run began, report the\n"
          "task canceled through the executor's cancel; then close the queue.",
          py::none());
    c.def("_settle",
          {Param("self"), Param("task_manager"), Param("queue"), Param("producer"), Param("task_id"),
           Param("settled"), Param("abandoned")},
          settle,
          "End a request: wait for its producer while draining its queue (storing the events of an\n"
          "abandoned request and its canceled end), close the queue and drop its entries.",
          py::none());
    c.def("_continue_in_background",
          {Param("self"), Param("events"), Param("task_manager"), Param("queue"), Param("producer"),
           Param("task_id"), Param("settled")},
          continue_in_background, "Store the remaining events of a send that answered early, then settle it.",
          py::none());
    // Seconds between two reads of a running task's stored state, by which a
    // cancel stored by another process reaches the run here.
    c.set("_stored_end_interval", py::float_(0.5));
    c.def("_watch_stored_end", {Param("self"), Param("task_id")}, watch_stored_end_loop,
          "Read the running task's stored state once per interval until another process stores its end;\n"
          "then cancel its run here.",
          py::none());
    c.finish();
}

}  // namespace vesk_agents::a2a::server::served_app
