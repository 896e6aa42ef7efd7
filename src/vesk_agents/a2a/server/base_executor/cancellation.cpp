// BaseA2AExecutor: the abstract execute and the cancellation of a running
// task on a client's request.
#include <optional>

#include "groups.hpp"

namespace vesk_agents::a2a::server::base_executor {
namespace {

using rt::Args;
using rt::Param;

rt::Coro execute(Args) {
    // The raise ends the call before the co_return below is reached. That statement still has to
    // stand there, because it is what makes this function a coroutine.
    rt::raise(PyExc_NotImplementedError, "Concrete A2A executors must implement the 'execute' method.");
    co_return py::none();
}

// Sends one canceled report, final (A2A treats canceled as terminal: a
// consumer waiting for the end of a cancel request stops at it), then drops
// the task's state. The task's start time, when the execute side has dropped
// it already, is put back for the report, so the report carries the task's
// real elapsed time rather than 0.0 and leaves no start entry behind.
rt::Coro report_canceled(py::object self, py::object updater, py::object message, py::object params,
                         py::object canceled, py::object task_id, py::object started) {
    try {
        py::object starts = self.attr("_task_start_times");
        // A start entry that is still present is left alone, and a task that never had one has
        // None in started, so nothing is invented for it. This must come before the update, which
        // is what reports the time.
        if (!started.is_none() && !contains(starts, task_id)) starts[task_id] = started;
        co_await self.attr("_update_status")(updater, canceled, py::arg("message") = message,
                                             py::arg("params") = params);
    } catch (...) {
        rt::pass_forced_unwind();
        // The state is dropped on failure as well, whatever was thrown, so a report that could not
        // be sent does not leave the task registered as active. The error then goes on to the
        // caller.
        self.attr("_remove_active_task")(task_id);
        throw;
    }
    self.attr("_remove_active_task")(task_id);
    co_return py::none();
}

// cancel(self, context, event_queue)
rt::Coro cancel(Args a) {
    py::object self = a[0], context = a[1], event_queue = a[2];
    py::object logger = a.global("logger");
    py::object task_id = context.attr("task_id");
    py::object context_id = context.attr("context_id");
    // get yields None for an unknown task, which is handled below as a task that is not running,
    // not as an error.
    py::object task = self.attr("_active_tasks").attr("get")(task_id);
    py::object updater = a.global("TaskUpdater")(event_queue, task_id, context_id);
    // The start time is read before the first await. While this method waits for the task, the
    // execute side can finish and drop the entry, and the value would then be lost for the report.
    py::object started = self.attr("_task_start_times").attr("get")(task_id);
    py::object canceled = a.global("TaskState").attr("canceled");
    py::object new_message = a.global("new_agent_text_message");
    py::object params = a.global("StatusUpdateParams")(py::arg("final") = true, py::arg("task_id") = task_id,
                                                       py::arg("context_id") = context_id);
    bool cancelled_by_client = false;

    if (!task.is_none() && !rt::truthy(task.attr("done")())) {
        logger.attr("info")(cat({py::str("Attempting to cancel task "), task_id, py::str(" due to client request.")}));
        // Cancelling is only a request: the task sees it at its next resumption and may still run
        // clean-up code, hence the bounded wait below.
        cancel_once(task);
        cancelled_by_client = true;
        // C++ does not allow co_await inside a catch handler, so an error from the clean-up is
        // kept here and reported once the handler has been left.
        std::optional<py::error_already_set> cleanup_error;
        try {
            // The shield makes the time-out end only the wait: the task is not
            // cancelled a second time and may finish its clean-up.
            py::object asyncio = a.global("asyncio");
            co_await asyncio.attr("wait_for")(asyncio.attr("shield")(task), py::arg("timeout") = 5.0);
            logger.attr("info")(cat({py::str("Task "), task_id,
                                     py::str(" completed its execution or cleanup after cancellation request.")}));
        } catch (py::error_already_set& e) {
            // A task that ends by being cancelled raises that through the wait, so this is the
            // expected outcome. It is only logged, and the flow goes on to the success text.
            if (rt::is_cancelled(e)) {
                logger.attr("info")(cat({py::str("Task "), task_id,
                                         py::str(" was externally cancelled and finished its cancellation logic or "
                                                 "timed out.")}));
            } else if (e.matches(PyExc_TimeoutError)) {
                // TimeoutError is itself an Exception, so it has to be tested before the general
                // branch. After 5.0 seconds the client is told the task was canceled even though
                // its clean-up may still be running.
                logger.attr("warning")(cat(
                    {py::str("Timeout waiting for task "), task_id,
                     py::str(" to complete after cancellation request. It might still be running cleanup in the "
                             "background or may not have handled cancellation properly.")}));
            } else if (rt::is_exception(e)) {
                rt::Handling handling(e);
                logger.attr("error")(cat({py::str("Error encountered while waiting for cancelled task "), task_id,
                                          py::str(" to finish: "), error_text(e)}),
                                     py::arg("exc_info") = true);
                cleanup_error = e;
            } else {
                throw;
            }
        }
        if (cleanup_error) {
            py::object message =
                new_message(cat({py::str("Task cancelled, but an error occurred during its cleanup: "),
                                 error_text(*cleanup_error)}));
            // Even with a failed clean-up the task is reported as canceled, not as failed; the
            // error appears only in the message text. Returning here keeps a second final report
            // from following.
            co_await report_canceled(self, updater, message, params, canceled, task_id, started);
            co_return py::none();
        }
    }

    // A null text means that no report is to be sent. It stays null only when the task had already
    // ended without being cancelled and the request context has either no current task or one in a
    // terminal state.
    const char* text = nullptr;
    if (cancelled_by_client) {
        text = "Task cancelled successfully by client request.";
    } else if (!task.is_none() && rt::truthy(task.attr("cancelled")())) {
        text = "Task was found to be already cancelled.";
    } else if (!task.is_none()) {
        logger.attr("info")(
            cat({py::str("Task "), task_id, py::str(" was already done (completed/failed) when cancel was processed.")}));
        py::object current = context.attr("current_task");
        if (rt::truthy(current)) {
            // The task object being done does not prove that the client saw an end. If the stored
            // state is "working", for example, a final canceled report is still sent; if it is
            // "completed", "failed" or "canceled", a second terminal status would contradict or
            // repeat the first.
            py::object state = current.attr("status").attr("state");
            py::object states = a.global("TaskState");
            bool terminal = state.equal(states.attr("completed")) || state.equal(states.attr("failed")) ||
                            state.equal(states.attr("canceled"));
            if (!terminal) text = "Task was already done but marked as cancelled per request.";
        }
    } else {
        text = "Task cancellation processed; task was not actively running or already handled.";
    }
    if (text == nullptr) {
        // No report goes out on this path, so report_canceled does not run and the task's state
        // has to be dropped here.
        self.attr("_remove_active_task")(task_id);
        co_return py::none();
    }
    co_await report_canceled(self, updater, new_message(text), params, canceled, task_id, started);
    co_return py::none();
}

}  // namespace

void define_execute_and_cancel(rt::ClassBuilder& c) {
    py::object g = c.globals();
    // Both methods take the same request, so one parameter list serves for both. The bodies read
    // it by position: context is a[1] and event_queue is a[2].
    rt::Params request = {Param("self"), Param("context").ann(g["RequestContext"]),
                          Param("event_queue").ann(g["EventQueue"])};
    c.abstract_method("execute", request, execute,
                      "Serve one A2A request against the agent, sending every status, artifact and completion\n"
                      "update through the event queue.",
                      py::none());
    c.def("cancel", request, cancel,
          "Cancel the task's running agent processing on a client's request and report it canceled.\n\n"
          "Waits at most 5.0 seconds for the processing to end.",
          py::none());
}

}  // namespace vesk_agents::a2a::server::base_executor
