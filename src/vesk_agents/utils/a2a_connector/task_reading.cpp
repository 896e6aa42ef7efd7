// The reading of tasks. A Task on a stream reads as the task conversion reads
// it, its own words first; one that ends the stream without words of its own
// closes the reply with what the stream gave before it. The task a blocking
// send ends with reads as the stream of that task would have ended. Either
// way a task whose answer lies in its history alone reads that answer, so
// one task gives one answer however the server delivered it.
#include "groups.hpp"

namespace vesk_agents::utils::a2a_connector {
namespace {

using rt::Args;

// The messages of the agent in a task's history, in order.
py::list agent_messages(const Args& a, py::handle task) {
    py::list said;
    py::object history = rt::attr_or_none(task, "history");
    if (!rt::truthy(history)) return said;
    py::object agent = a.global("Role").attr("agent");
    for (py::handle message : history) {
        if (py::reinterpret_borrow<py::object>(message.attr("role")).equal(agent)) said.append(message);
    }
    return said;
}

// The message a finished task's final status is read with: its own, or, when
// the task says nothing of its own (no artifacts, a status without a message)
// and did not fail, the last message of the agent in its history. A server
// keeps earlier status messages there too, so for a task that failed, was
// rejected or canceled, that message is progress, not the reason.
py::object closing_message(const Args& a, py::handle task) {
    py::object message = status_message(task);
    if (rt::truthy(rt::attr_or_none(task, "artifacts")) ||
        (!message.is_none() && rt::truthy(rt::attr_or_none(message, "parts"))))
        return message;
    if (state_is_one_of(a, task.attr("status").attr("state"), {"failed", "rejected", "canceled"})) return message;
    py::list said = agent_messages(a, task);
    return said.empty() ? message : py::object(said[py::len(said) - 1]);
}

// Whether a task that ended the reply says only what the answer's closing
// chunk already gave as the final result: it completed, its answer is that
// answer, and it brings no artifact but those collected and the closing
// chunk's own (an artifact named "final_response" is never collected). The
// closing chunk then stays the final result, and the task adds none.
bool repeats_the_answer(const Args& a, py::handle task, py::handle tracker, py::handle texts) {
    if (!answer_closes_reply(tracker) || !state_is_one_of(a, task.attr("status").attr("state"), {"completed"}))
        return false;
    py::object answered = get(tracker, "final_answer");
    py::object chunk = get(answered, "event");
    if (chunk.is_none() || !join_lines(texts).equal(get(answered, "content"))) return false;
    py::object collected = tracker[rt::name("collected_artifacts")];
    py::object merged = a.global("A2AConnector").attr("_convert_and_merge_task_artifacts")(task, collected);
    py::object own_id = chunk.attr("artifact").attr("artifactId");
    std::size_t listed = py::len(collected);
    for (std::size_t i = listed; i < py::len(merged); ++i) {
        if (!get(merged[py::int_(i)], "artifact_id").equal(own_id)) return false;
    }
    return true;
}

}  // namespace

py::object closing_answer(const Args& a, py::handle task) {
    py::object status = rt::attr_or_none(task, "status");
    py::object artifacts = rt::attr_or_none(task, "artifacts");
    if (status.is_none() || !rt::truthy(artifacts) || !state_is_one_of(a, status.attr("state"), {"completed"}))
        return py::none();
    py::object answer = py::none();
    for (py::handle artifact : artifacts) {
        py::object name = rt::attr_or_none(artifact, "name");
        if (!is_answer_closing_name(name)) continue;
        py::list pieces = part_pieces(a, artifact.attr("parts"));
        if (pieces.empty()) continue;
        answer = name.equal(rt::name("final_response")) ? py::object(join_pieces(pieces))
                                                         : py::object(unpack(pieces[py::len(pieces) - 1], 2)[0]);
    }
    return answer;
}

void collect_task_contents(const Args& a, py::handle task, py::handle tracker) {
    py::object connector = a.global("A2AConnector");
    py::object status_type = a.global("TaskStatus");
    for (py::handle message : agent_messages(a, task)) {
        py::object status =
            rt::call(status_type, {}, {{"state", a.global("TaskState").attr("working")}, {"message", message}});
        py::object update = rt::call(a.global("TaskStatusUpdateEvent"), {},
                                     {{"taskId", task.attr("id")},
                                      {"contextId", task.attr("contextId")},
                                      {"status", status},
                                      {"final", Py_False}});
        connector.attr("_process_stream_chunk")(update, tracker);
    }
    py::object artifacts = rt::attr_or_none(task, "artifacts");
    if (!rt::truthy(artifacts)) return;
    py::object update_type = a.global("TaskArtifactUpdateEvent");
    // The text of an artifact the reply streamed already reads as it was
    // streamed: the task keeps its appended chunks only as separate parts.
    py::object streamed = artifact_pieces(tracker);
    for (py::handle artifact : artifacts) {
        py::object id = artifact.attr("artifactId");
        if (rt::contains(streamed, id)) continue;
        py::object update = rt::call(update_type, {},
                                     {{"taskId", task.attr("id")}, {"contextId", task.attr("contextId")},
                                      {"artifact", artifact}});
        connector.attr("_process_stream_chunk")(update, tracker);
        // Its parts are the chunks it was sent in: they join as a stream of
        // them would have joined.
        py::list pieces = part_pieces(a, artifact.attr("parts"));
        if (!pieces.empty()) set_item(streamed, id, pieces);
    }
    // A completed task's answer is the one its closing chunk gave, as on the
    // stream; the task's end gives the final result with it.
    py::object answer = closing_answer(a, task);
    if (!answer.is_none() && get(tracker, "final_answer").is_none())
        set_item(tracker, "final_answer", answer_record(answer, py::none(), py::none()));
}

py::object streamed_task_result(const Args& a, py::handle task, py::handle tracker) {
    py::object connector = a.global("A2AConnector");
    py::object state = task.attr("status").attr("state");
    bool ended = is_ending_state(a, state);
    py::object own_texts = ended ? connector.attr("_extract_text_content")(task) : py::object(py::list());
    if (!ended || rt::truthy(own_texts)) {
        if (ended && repeats_the_answer(a, task, tracker, own_texts)) return py::none();
        return connector.attr("_process_task_object")(task, tracker[rt::name("collected_artifacts")]);
    }
    // Ended without a word of its own. The answer is what the stream gave
    // before; only when it gave none does the history hold it.
    py::object answer = streamed_answer(tracker);
    py::object message = status_message(task);
    bool from_history = false;
    if (!rt::truthy(answer)) {
        py::object closing = closing_message(a, task);
        from_history = !closing.is(message);
        message = closing;
    }
    py::list files = message_file_dicts(a, message);
    if (from_history) collect_new_entries(a, files, tracker);
    py::object collected = tracker[rt::name("collected_artifacts")];
    py::object artifacts = connector.attr("_convert_and_merge_task_artifacts")(task, collected);
    // No result follows a final answer unless the task brings something new.
    if (answer_ended_reply(tracker) && !from_history && py::len(artifacts) == py::len(collected)) return py::none();
    py::object texts = message.is_none() ? py::object(py::list()) : py::object(part_texts(a, message.attr("parts")));
    py::object notice = message_content(texts, files);
    py::object content =
        ending_content(state.equal(a.global("TaskState").attr("completed")), answer, notice, artifacts);
    return connector.attr("_create_task_response")(task, content, artifacts, py::bool_(true));
}

py::object ended_reply_result(const Args& a, py::handle reply, py::handle tracker, py::handle time_tracker) {
    py::object connector = a.global("A2AConnector");
    py::object item = py::reinterpret_borrow<py::object>(reply);
    if (rt::isinstance(reply, a.global("Task"))) {
        collect_task_contents(a, reply, tracker);
        py::object status = reply.attr("status");
        py::object message = closing_message(a, reply);
        if (!message.is(rt::attr_or_none(status, "message")))
            status = status.attr("model_copy")(py::arg("update") = make_dict({{"message", message}}));
        // A server merges every update's metadata into its task's, the record
        // of the last tool step among them; the task's end is no tool step.
        py::object metadata = rt::attr_or_none(reply, "metadata");
        if (PyDict_Check(metadata.ptr())) {
            metadata = py::reinterpret_steal<py::object>(PyDict_Copy(metadata.ptr()));
            if (!metadata) throw py::error_already_set();
            discard_key(metadata, "tool_info");
        }
        item = rt::call(a.global("TaskStatusUpdateEvent"), {},
                        {{"taskId", reply.attr("id")},
                         {"contextId", reply.attr("contextId")},
                         {"status", status},
                         {"final", Py_True},
                         {"metadata", metadata}});
    }
    py::object response = connector.attr("_process_stream_chunk")(item, tracker);
    if (!rt::truthy(response)) return py::none();
    response = time_tracker.attr("update_response_metadata")(response);
    return connector.attr("_normalize_metadata_enums")(response);
}

}  // namespace vesk_agents::utils::a2a_connector
