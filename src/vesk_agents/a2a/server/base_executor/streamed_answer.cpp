// BaseA2AExecutor: the streamed answer — all answer text of a task travels
// as chunks of one text artifact, closed by the final response, after which
// the task is completed.
#include "groups.hpp"

namespace vesk_agents::a2a::server::base_executor {
namespace {

using rt::Args;
using rt::Param;

// _send_content_as_artifact(self, content, event_queue, task_id, context_id,
// append=True, last_chunk=False, artifact_name="streaming_response", metadata=None)
//
// Returns whether the chunk reached the queue, so that the content-chunk
// handler marks a task as streaming only once a chunk was really sent.
rt::Coro send_content_as_artifact(Args a) {
    py::object self = a[0], content = a[1], event_queue = a[2], task_id = a[3], context_id = a[4];
    py::object append = a[5], last_chunk = a[6], artifact_name = a[7], metadata = a[8];
    try {
        py::object artifact =
            a.global("new_text_artifact")(py::arg("name") = artifact_name,
                                          py::arg("description") = "Streaming response from the agent.",
                                          py::arg("text") = content);
        // Every chunk of a task shares the id of its first artifact.
        py::object ids = self.attr("_streaming_artifact_ids");
        if (!contains(ids, task_id)) {
            ids[task_id] = artifact.attr("artifactId");
        } else {
            artifact.attr("artifactId") = ids[task_id];
        }
        py::object event = a.global("TaskArtifactUpdateEvent")(
            py::arg("append") = append, py::arg("contextId") = context_id, py::arg("taskId") = task_id,
            py::arg("lastChunk") = last_chunk, py::arg("artifact") = artifact, py::arg("metadata") = metadata);
        co_await event_queue.attr("enqueue_event")(event);
        py::object logger = a.global("logger");
        if (debug_enabled(logger)) {
            logger.attr("debug")(cat({py::str("Sent content as artifact: "), artifact_name, py::str(" (append="),
                                      py::bool_(rt::truthy(append)), py::str(", lastChunk="),
                                      py::bool_(rt::truthy(last_chunk)), py::str(")")}));
        }
        co_return true;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        a.global("logger").attr("error")(cat({py::str("Failed to send content as artifact: "), error_text(e)}),
                                         py::arg("exc_info") = true);
    }
    co_return false;
}

// _handle_content_chunk_event(self, chunk, event_queue, task_id, context_id, final_metadata)
rt::Coro handle_content_chunk_event(Args a) {
    py::object self = a[0], chunk = a[1], event_queue = a[2], task_id = a[3], context_id = a[4];
    py::object final_metadata = a[5];
    py::object streaming = self.attr("_streaming_artifacts");
    bool is_first_chunk = !contains(streaming, task_id);
    self.attr("_apply_cumulative_time")(task_id, final_metadata);
    py::object sent = co_await self.attr("_send_content_as_artifact")(
        py::arg("content") = chunk[rt::name("content")], py::arg("event_queue") = event_queue,
        py::arg("task_id") = task_id, py::arg("context_id") = context_id, py::arg("append") = !is_first_chunk,
        py::arg("last_chunk") = false, py::arg("metadata") = final_metadata);
    // A chunk that never reached the client does not open the artifact: the
    // next one is sent as its first again (a sender that reports nothing counts as sent).
    if (!sent.is(py::handle(Py_False))) streaming[task_id] = py::bool_(true);
    co_return false;
}

// _handle_final_response_event(self, chunk, updater, event_queue, task_id, context_id, final_metadata)
rt::Coro handle_final_response_event(Args a) {
    py::object self = a[0], chunk = a[1], updater = a[2], event_queue = a[3], task_id = a[4], context_id = a[5];
    py::object final_metadata = a[6];
    py::object content = get(chunk, "content");
    bool has_streaming_content = contains(self.attr("_streaming_artifacts"), task_id);
    if (!content.is_none() && rt::truthy(content)) {
        self.attr("_apply_cumulative_time")(task_id, final_metadata);
        py::str artifact_name(has_streaming_content ? "streaming_response" : "final_response");
        co_await self.attr("_send_content_as_artifact")(
            py::arg("content") = content, py::arg("event_queue") = event_queue, py::arg("task_id") = task_id,
            py::arg("context_id") = context_id, py::arg("append") = has_streaming_content,
            py::arg("last_chunk") = true, py::arg("artifact_name") = artifact_name,
            py::arg("metadata") = final_metadata);
    }
    py::object message = a.global("new_agent_text_message")(
        "Task completed successfully.", py::arg("context_id") = context_id, py::arg("task_id") = task_id);
    py::object params = a.global("StatusUpdateParams")(py::arg("metadata") = final_metadata, py::arg("final") = true,
                                                       py::arg("task_id") = task_id,
                                                       py::arg("context_id") = context_id);
    co_await self.attr("_update_status")(updater, a.global("TaskState").attr("completed"), message,
                                         py::arg("params") = params);
    co_return true;
}

}  // namespace

void define_answer_sender(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Optional = g["Optional"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, py::object(g["Any"]))];
    c.def("_send_content_as_artifact",
          {Param("self"), Param("content").ann(str_t), Param("event_queue").ann(g["EventQueue"]),
           Param("task_id").ann(str_t), Param("context_id").ann(str_t), Param("append", true).ann(bool_t),
           Param("last_chunk", false).ann(bool_t), Param("artifact_name", "streaming_response").ann(str_t),
           Param("metadata", py::none()).ann(Optional[dict_str_any])},
          send_content_as_artifact,
          "Send answer text as one chunk of the task's text artifact (one artifact id per task).\n\n"
          "A failure is logged and the chunk dropped; returns whether the chunk was sent.",
          bool_t);
}

void define_answer_handlers(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, py::object(g["Any"]))];
    c.def("_handle_content_chunk_event",
          {Param("self"), Param("chunk").ann(g["A2AEvent"]), Param("event_queue").ann(g["EventQueue"]),
           Param("task_id").ann(str_t), Param("context_id").ann(str_t), Param("final_metadata").ann(dict_str_any)},
          handle_content_chunk_event, "Stream a piece of answer text; returns False (keep reading).", bool_t);
    c.def("_handle_final_response_event",
          {Param("self"), Param("chunk").ann(g["A2AEvent"]), Param("updater").ann(g["TaskUpdater"]),
           Param("event_queue").ann(g["EventQueue"]), Param("task_id").ann(str_t), Param("context_id").ann(str_t),
           Param("final_metadata").ann(dict_str_any)},
          handle_final_response_event,
          "Send the answer as the last chunk of the text artifact, then complete the task; returns True.", bool_t);
}

}  // namespace vesk_agents::a2a::server::base_executor
