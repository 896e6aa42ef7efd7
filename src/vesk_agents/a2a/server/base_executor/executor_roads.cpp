// The shared roads of the concrete executors (graph agents and ADK agents):
// their execute, the frame of their stream reading with its failure report,
// the loop over the agent's stream,
// and the names their modules bind.
#include <optional>

#include "groups.hpp"

namespace vesk_agents::a2a::server::base_executor {

using rt::Param;

rt::Coro execute_through_process_stream(rt::Args a) {
    py::object self = a[0], context = a[1], event_queue = a[2];
    // Looked up on self, the checks return a triple: (updater, query, metadata) once the task is
    // open, or (None, None, None) after a rejection. The positions read below rely on that order.
    py::object opened =
        co_await rt::call_method(self, rt::name("_handle_initial_execute_checks"), context, event_queue);
    py::object updater = opened[py::int_(0)], query = opened[py::int_(1)], metadata = opened[py::int_(2)];
    // The checks have already reported a rejected request to the client.
    if (!rt::truthy(updater) || query.is_none()) co_return py::none();
    py::object task_id = context.attr(rt::name("task_id")), context_id = context.attr(rt::name("context_id"));
    // Calling `_process_stream` here only makes the awaitable. `_execute_agent_processing` wraps
    // it in an asyncio task and keeps that task under task_id, so cancellation and failure of the
    // reading are handled there rather than here.
    py::object processing = rt::call(self.attr(rt::name("_process_stream")), {},
                                     {{"query", query},
                                      {"updater", updater},
                                      {"task_id", task_id},
                                      {"context_id", context_id},
                                      {"event_queue", event_queue},
                                      {"metadata", metadata}});
    py::object running = rt::call(self.attr(rt::name("_execute_agent_processing")), {},
                                  {{"agent_processing_coro", processing},
                                   {"updater", updater},
                                   {"task_id", task_id},
                                   {"context_id", context_id}});
    co_await std::move(running);
    co_return py::none();
}

namespace {

// Runs outside any catch block, because it awaits. The error and the objects are taken by value
// and so live in the coroutine frame across the suspension; log_prefix is a bare pointer and must
// outlive the call.
rt::Coro report_streaming_failure(rt::Args a, py::object updater, py::error_already_set error, py::object task_id,
                                  py::object context_id, const char* log_prefix) {
    py::str text = error_text(error);
    {
        // Makes the error the one being handled, which is where exc_info finds its trace. The
        // block ends before the co_await below, so this state is not held across a suspension.
        rt::Handling handling(error);
        a.global("logger").attr("error")(cat({py::str(log_prefix), task_id, py::str(": "), text}),
                                         py::arg("exc_info") = true);
    }
    py::object message = a.global("new_agent_text_message")(cat({py::str("Error during streaming: "), text}),
                                                            py::arg("context_id") = context_id,
                                                            py::arg("task_id") = task_id);
    py::object params = a.global("StatusUpdateParams")(py::arg("final") = true, py::arg("task_id") = task_id,
                                                       py::arg("context_id") = context_id);
    co_await a[0].attr("_update_status")(updater, a.global("TaskState").attr("failed"), py::arg("message") = message,
                                         py::arg("params") = params);
    co_return py::none();
}

}  // namespace

rt::Coro read_reporting_failures(rt::Args a, rt::Coro reading, const char* cancelled_prefix,
                                 const char* failure_prefix) {
    // Indexes follow the parameter order set in define_process_stream: self is 0, query 1, updater
    // 2, task_id 3, context_id 4.
    py::object updater = a[2], task_id = a[3], context_id = a[4];
    // C++ forbids co_await inside a catch handler, so the error is carried out of it and reported
    // afterwards.
    std::optional<py::error_already_set> failure;
    try {
        co_await std::move(reading);
    } catch (py::error_already_set& e) {
        if (rt::is_cancelled(e)) {
            a.global("logger").attr("info")(cat({py::str(cancelled_prefix), task_id, py::str(" was cancelled.")}));
            throw;
        }
        // What is neither a cancellation nor an ordinary exception passes on without a log line or
        // a status report.
        if (!rt::is_exception(e)) throw;
        failure = e;
    }
    if (failure) {
        co_await report_streaming_failure(a, updater, *failure, task_id, context_id, failure_prefix);
        // Raised again so that `_execute_agent_processing` sees the processing end as failed, not
        // finished. If the report itself throws, that error leaves instead of this one.
        throw *failure;
    }
    co_return py::none();
}

rt::Coro read_stream(py::object items, std::function<rt::Coro(py::object)> on_item) {
    bool left_early = false;
    // Holds whatever ended the loop, from the stream or from on_item, until the stream has been
    // closed; closing awaits, which a handler cannot do.
    std::exception_ptr stopped;
    try {
        for (;;) {
            py::object item = co_await rt::anext(items);
            if (item.is(rt::exhausted())) break;
            py::object done = co_await on_item(std::move(item));
            // For example, if on_item returns False for two content chunks and True for the final
            // response, the loop stops at the third item and never asks for a fourth.
            if (rt::truthy(done)) {
                left_early = true;
                break;
            }
        }
    } catch (...) {
        stopped = rt::caught();
    }
    if (left_early || stopped) co_await rt::aclose(items);
    // Reached only when closing succeeded: an error raised by aclose replaces the stored one.
    if (stopped) std::rethrow_exception(stopped);
    co_return py::none();
}

py::object dispatch_stream_item(py::handle handle_stream_event, const rt::Args& a, py::handle chunk,
                                py::handle metadata) {
    return rt::call(handle_stream_event, {},
                    {{"chunk", chunk},
                     {"updater", a[2]},
                     {"task_id", a[3]},
                     {"context_id", a[4]},
                     {"event_queue", a[5]},
                     {"metadata", metadata}});
}

py::object keep_served_agent(rt::Args& a, const char* module, const char* class_name, const char* parameter) {
    py::object self = a[0], agent = a[1];
    // Comes before the type check, so a rejected agent leaves an object that has its per-task
    // dictionaries but no `agent` attribute.
    a.super_().attr("__init__")();
    if (!rt::isinstance(agent, rt::import_from(module, class_name))) {
        // With parameter "agent" and None passed in, the text ends in "got NoneType".
        rt::raise(PyExc_TypeError, std::string("Expected ") + parameter + " to be " + class_name + ", got " +
                                       rt::text(type_name(agent)));
    }
    self.attr("agent") = agent;
    return py::none();
}

void bind_executor_names(rt::Scope& m) {
    m.from_import("typing", {"Any", "Optional"});
    m.from_import("a2a.server.agent_execution", {"RequestContext"});
    m.from_import("a2a.server.events.event_queue", {"EventQueue"});
    m.from_import("a2a.server.tasks", {"TaskUpdater"});
    m.from_import("a2a.types", {"TaskState"});
    m.from_import("a2a.utils", {"new_agent_text_message"});
    m.from_import("vesk_agents.a2a.server.base_executor", {"BaseA2AExecutor", "StatusUpdateParams"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    // Needs the LoggerManager import just above. The logger takes the binding module's own name,
    // so each executor logs under its own module.
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.module_name()));
}

void define_execute(rt::ClassBuilder& c) {
    // The annotations are read from the module's globals at definition time, so
    // bind_executor_names has to run first.
    py::object g = c.globals();
    c.def("execute",
          {Param("self"), Param("context").ann(g["RequestContext"]), Param("event_queue").ann(g["EventQueue"])},
          execute_through_process_stream,
          "Serve one A2A request: check it, then run the agent's stream as the task's processing.", py::none());
}

void define_process_stream(rt::ClassBuilder& c, rt::Impl process_stream, const char* doc) {
    py::object g = c.globals();
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, py::object(g["Any"]))];
    // This parameter order is a contract: read_reporting_failures and dispatch_stream_item take
    // updater, ids and queue from a[2] to a[5] by position.
    c.def("_process_stream",
          {Param("self"), Param("query").ann(str_t), Param("updater").ann(g["TaskUpdater"]),
           Param("task_id").ann(str_t), Param("context_id").ann(str_t), Param("event_queue").ann(g["EventQueue"]),
           Param("metadata", py::none()).ann(py::object(g["Optional"])[dict_str_any])},
          process_stream, doc, py::none());
}

}  // namespace vesk_agents::a2a::server::base_executor
