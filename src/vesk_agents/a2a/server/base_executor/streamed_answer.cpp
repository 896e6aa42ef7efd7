// BaseA2AExecutor: the streamed answer — all answer text of a task travels
// as chunks of one text artifact, closed by the final response, after which
// the task is completed.
#include "groups.hpp"
#include "vesk_agents/utils/message_text.hpp"

namespace vesk_agents::a2a::server::base_executor {
namespace {

using rt::Args;
using rt::Param;

// _send_content_as_artifact(self, content, event_queue, task_id, context_id,
// append=True, last_chunk=False, artifact_name="streaming_response", metadata=None)
//
// Returns whether the chunk reached the queue, so that the content-chunk
// handler marks a task as streaming only once a chunk was really sent. A
// failed piece of answer is logged and dropped; a failed last chunk is logged
// and raised, so that the task ends failed with the error's text rather than
// completed without its answer.
rt::Coro send_content_as_artifact(Args a) {
    py::object self = a[0], content = a[1], event_queue = a[2], task_id = a[3], context_id = a[4];
    py::object append = a[5], last_chunk = a[6], artifact_name = a[7], metadata = a[8];
    try {
        py::object artifact = rt::call(a.global("new_text_artifact"), {},
                                       {{"name", artifact_name},
                                        {"description", rt::name("Streaming response from the agent.")},
                                        {"text", content}});
        // Every chunk of a task shares the id of its first artifact.
        py::object ids = self.attr(rt::name("_streaming_artifact_ids"));
        if (!contains(ids, task_id)) {
            ids[task_id] = artifact.attr(rt::name("artifactId"));
        } else {
            artifact.attr(rt::name("artifactId")) = ids[task_id];
        }
        py::object event = rt::call(a.global("TaskArtifactUpdateEvent"), {},
                                    {{"append", append},
                                     {"contextId", context_id},
                                     {"taskId", task_id},
                                     {"lastChunk", last_chunk},
                                     {"artifact", artifact},
                                     {"metadata", metadata}});
        co_await rt::call_method(event_queue, rt::name("enqueue_event"), event);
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
        if (rt::truthy(last_chunk)) throw;
    }
    co_return false;
}

// _handle_content_chunk_event(self, chunk, event_queue, task_id, context_id, final_metadata)
rt::Coro handle_content_chunk_event(Args a) {
    py::object self = a[0], chunk = a[1], event_queue = a[2], task_id = a[3], context_id = a[4];
    py::object final_metadata = a[5];
    py::object streaming = self.attr(rt::name("_streaming_artifacts"));
    bool is_first_chunk = !contains(streaming, task_id);
    rt::call_method(self, rt::name("_apply_cumulative_time"), task_id, final_metadata);
    py::object content = vesk::message_text::content_text(chunk[rt::name("content")]);
    py::object sending = rt::call(self.attr(rt::name("_send_content_as_artifact")), {},
                                  {{"content", content},
                                   {"event_queue", event_queue},
                                   {"task_id", task_id},
                                   {"context_id", context_id},
                                   {"append", py::bool_(!is_first_chunk)},
                                   {"last_chunk", py::handle(Py_False)},
                                   {"metadata", final_metadata}});
    py::object sent = co_await std::move(sending);
    // A chunk that never reached the client does not open the artifact: the
    // next one is sent as its first again (a sender that reports nothing counts as sent).
    if (!sent.is(py::handle(Py_False))) streaming[task_id] = py::bool_(true);
    co_return false;
}

// _handle_final_response_event(self, chunk, updater, event_queue, task_id, context_id, final_metadata)
rt::Coro handle_final_response_event(Args a) {
    py::object self = a[0], chunk = a[1], updater = a[2], event_queue = a[3], task_id = a[4], context_id = a[5];
    py::object final_metadata = a[6];
    py::object content = vesk::message_text::content_text(get(chunk, "content"));
    bool has_streaming_content = contains(self.attr(rt::name("_streaming_artifacts")), task_id);
    if (!content.is_none() && rt::truthy(content)) {
        rt::call_method(self, rt::name("_apply_cumulative_time"), task_id, final_metadata);
        py::handle artifact_name = rt::name(has_streaming_content ? "streaming_response" : "final_response");
        // The last chunk raises what fails, so an answer that cannot be
        // delivered fails the task instead of completing it.
        py::object sending = rt::call(self.attr(rt::name("_send_content_as_artifact")), {},
                                      {{"content", content},
                                       {"event_queue", event_queue},
                                       {"task_id", task_id},
                                       {"context_id", context_id},
                                       {"append", py::bool_(has_streaming_content)},
                                       {"last_chunk", py::handle(Py_True)},
                                       {"artifact_name", artifact_name},
                                       {"metadata", final_metadata}});
        co_await std::move(sending);
    }
    py::object message = rt::call(a.global("new_agent_text_message"), {rt::name("Task completed successfully.")},
                                  {{"context_id", context_id}, {"task_id", task_id}});
    py::object params = rt::call(a.global("StatusUpdateParams"), {},
                                 {{"metadata", final_metadata},
                                  {"final", py::handle(Py_True)},
                                  {"task_id", task_id},
                                  {"context_id", context_id}});
    py::object completed = a.global("TaskState").attr(rt::name("completed"));
    py::object sending =
        rt::call(self.attr(rt::name("_update_status")), {updater, completed, message}, {{"params", params}});
    co_await std::move(sending);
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
          "A failure is logged and the chunk dropped (a failed last chunk is raised); returns whether the\n"
          "chunk was sent.",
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
