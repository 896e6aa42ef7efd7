// The shared roads of the concrete executors (graph agents and ADK agents):
// their execute, and the report of a failed agent stream.
#include "groups.hpp"

namespace vesk_agents::a2a::server::base_executor {

rt::Coro execute_through_process_stream(rt::Args a) {
    py::object self = a[0], context = a[1], event_queue = a[2];
    py::object opened = co_await self.attr("_handle_initial_execute_checks")(context, event_queue);
    py::object updater = opened[py::int_(0)], query = opened[py::int_(1)], metadata = opened[py::int_(2)];
    // The checks have already reported a rejected request to the client.
    if (!rt::truthy(updater) || query.is_none()) co_return py::none();
    py::object processing = self.attr("_process_stream")(
        py::arg("query") = query, py::arg("updater") = updater, py::arg("task_id") = context.attr("task_id"),
        py::arg("context_id") = context.attr("context_id"), py::arg("event_queue") = event_queue,
        py::arg("metadata") = metadata);
    co_await self.attr("_execute_agent_processing")(
        py::arg("agent_processing_coro") = processing, py::arg("updater") = updater,
        py::arg("task_id") = context.attr("task_id"), py::arg("context_id") = context.attr("context_id"));
    co_return py::none();
}

rt::Coro report_streaming_failure(rt::Args a, py::object updater, py::error_already_set error, py::object task_id,
                                  py::object context_id, const char* log_prefix) {
    py::str text = error_text(error);
    {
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

}  // namespace vesk_agents::a2a::server::base_executor
