// Conversion of task status updates, tasks and messages into client result
// dictionaries. A status update carrying tool information becomes a tool
// progress result. A final status update ends the reply: it becomes the
// final result, with its state, the answer the artifacts gave (or its own
// text) and every artifact collected; only the bare completion notice that
// follows an answer's last chunk is dropped, since that chunk already gave
// the final result. A Message reply ends the reply too, as its final,
// completed result. The files a message carries (a status message's, a
// task's status message's, a Message reply's) are collected as artifacts of
// the reply, each once, while its text stays the content.
#include "groups.hpp"

namespace vesk_agents::utils::a2a_connector {
namespace {

using rt::Args;
using rt::Param;

py::object not_tool_processing() { return make_dict({{"is_tool_processing", Py_False}}); }

// The tracker a converter collects into: the reply's own, or, for a
// converter called on its own, a new one.
py::object tracker_or_new(const Args& a, py::handle tracker) {
    if (!tracker.is_none()) return py::reinterpret_borrow<py::object>(tracker);
    return a.global("A2AConnector").attr("_create_artifact_tracker")();
}

// A copy of a status or tool-progress result with `artifacts` after its ids,
// where a task result has it.
py::dict with_artifacts(py::handle result, py::handle artifacts) {
    py::dict out;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(result)) {
        set_item(out, key, value);
        if (key.equal(rt::name("context_id"))) set_item(out, "artifacts", artifacts);
    }
    return out;
}

// state in (completed, failed, canceled)
bool is_closing_state(const Args& a, py::handle state) {
    return state_is_one_of(a, state, {"completed", "failed", "canceled"});
}

// _extract_text_content(res_data): the text of each of the task's artifacts
// that holds any or, when none does, the texts of its status message. A task
// keeps the chunks appended to an artifact as its parts, so an artifact's
// parts join as its streamed chunks do. A completed task that holds this
// package's answer gives that answer alone, as its closing chunk gave it on a
// stream: the parts before the closing chunk are the chunks streamed before
// the answer, and read with it they would give the answer twice.
py::object extract_text_content(Args& a) {
    py::object res = a[0];
    py::list texts;
    py::object answer = closing_answer(a, res);
    if (!answer.is_none()) {
        texts.append(answer);
        return texts;
    }
    py::object artifacts = rt::attr_or_none(res, "artifacts");
    if (rt::truthy(artifacts)) {
        for (py::handle artifact : artifacts) {
            py::list pieces = part_pieces(a, artifact.attr("parts"));
            if (!pieces.empty()) texts.append(join_pieces(pieces));
        }
    }
    if (texts.empty()) {
        py::object message = status_message(res);
        if (!message.is_none() && rt::truthy(rt::attr_or_none(message, "parts"))) {
            for (py::handle text : part_texts(a, message.attr("parts"))) texts.append(text);
        }
    }
    return texts;
}

// _handle_task_state_update(event, artifact_tracker=None): the files of the
// status message are collected into the tracker, and the result lists those
// new to it under `artifacts`; a message of files alone is a result too.
// Without files the result has no `artifacts`, as the package's own servers'
// status updates read.
py::object handle_task_state_update(Args& a) {
    py::object event = a[0];
    if (!rt::truthy(rt::attr_or_none(event, "status"))) return py::none();
    py::object connector = a.global("A2AConnector");
    py::list files = message_file_dicts(a, status_message(event));
    py::list fresh = files.empty() ? py::list() : collect_new_entries(a, files, tracker_or_new(a, a[1]));
    py::object detection = connector.attr("_detect_tool_processing_in_status")(event);
    if (rt::truthy(detection[rt::name("is_tool_processing")])) {
        py::object result = connector.attr("_create_tool_processing_response")(event, detection);
        return files.empty() ? result : py::object(with_artifacts(result, fresh));
    }
    py::object texts = connector.attr("_extract_status_message_texts")(event);
    if (files.empty()) {
        if (rt::truthy(connector.attr("_should_filter_completion_message")(event, texts)) || !rt::truthy(texts))
            return py::none();
        return connector.attr("_create_status_response")(event, texts);
    }
    py::list content;
    content.append(message_content(texts, files));
    return with_artifacts(connector.attr("_create_status_response")(event, content), fresh);
}

// _create_tool_processing_response(event, tool_detection)
py::object create_tool_processing_response(Args& a) {
    py::object event = a[0];
    py::object detection = a[1];
    py::object metadata = a.global("create_tool_processing_metadata")(detection[rt::name("original_metadata")]);
    return make_dict({{"status", rt::name("success")},
                      {"task_state", rt::name("working")},
                      {"content", detection[rt::name("status_message")]},
                      {"task_id", event.attr("taskId")},
                      {"context_id", event.attr("contextId")},
                      {"final", Py_False},
                      {"timestamp", event.attr("status").attr("timestamp")},
                      {"metadata", metadata}});
}

// _extract_status_message_texts(event)
py::object extract_status_message_texts(Args& a) {
    py::object message = status_message(a[0]);
    if (!rt::truthy(message)) return py::list();
    return part_texts(a, message.attr("parts"));
}

// _should_filter_completion_message(event, extracted_texts): a final notice of
// a finished task without text, or with the standard completion text only.
py::object should_filter_completion_message(Args& a) {
    py::object event = a[0];
    py::object texts = a[1];
    if (!is_closing_state(a, event.attr("status").attr("state")) || !rt::truthy(event.attr("final"))) {
        return py::bool_(false);
    }
    if (!rt::truthy(texts)) return py::bool_(true);
    py::object joined = join_lines(texts).attr("strip")();
    bool standard = joined.equal(rt::name("Task completed successfully.")) ||
                    joined.equal(rt::name("Task completed successfully"));
    return py::bool_(standard);
}

// _create_status_response(event, extracted_texts)
py::object create_status_response(Args& a) {
    py::object event = a[0];
    py::str content = join_lines(a[1]);
    py::object custom = a.global("A2AConnector").attr("_extract_custom_metadata_from_status_message")(event);
    py::object metadata = a.global("create_status_update_metadata")(content, custom);
    py::object status = event.attr("status");
    return make_dict({{"status", rt::name("success")},
                      {"task_state", status.attr("state").attr("value")},
                      {"content", content},
                      {"task_id", event.attr("taskId")},
                      {"context_id", event.attr("contextId")},
                      {"final", Py_False},
                      {"timestamp", status.attr("timestamp")},
                      {"metadata", metadata}});
}

// _create_final_status_response(event, artifact_tracker): the final result of
// a reply that a final status update ends, whatever its state. Its content
// is the answer the artifacts gave, or else the status message's own text;
// for an ending other than completion (a failure's reason, the question of a
// task that needs input) the message's text comes first. None for the bare
// completion notice after an answer's last chunk that collected everything.
py::object create_final_status_response(Args& a) {
    py::object event = a[0];
    py::object tracker = a[1];
    py::object connector = a.global("A2AConnector");
    py::object status = event.attr("status");
    py::object state = status.attr("state");
    // The files of the status message join the reply's artifacts; with no
    // text beside them (or only the bare completion text) they are the notice.
    py::list files = message_file_dicts(a, status_message(event));
    collect_new_entries(a, files, tracker);
    py::object texts = connector.attr("_extract_status_message_texts")(event);
    if (rt::truthy(connector.attr("_should_filter_completion_message")(event, texts))) texts = py::list();
    py::object notice = message_content(texts, files);
    py::object collected = tracker[rt::name("collected_artifacts")];
    bool completed = state.equal(a.global("TaskState").attr("completed"));
    if (completed && !rt::truthy(notice) && answer_closes_reply(tracker)) return py::none();
    py::object content = ending_content(completed, streamed_answer(tracker), notice, collected);
    py::object metadata = connector.attr("_extract_artifact_metadata")(event, content, py::bool_(true));
    return make_dict({{"status", rt::name("success")},
                      {"task_state", state.attr("value")},
                      {"content", content},
                      {"task_id", event.attr("taskId")},
                      {"context_id", event.attr("contextId")},
                      {"artifacts", rt::list_of(collected)},
                      {"final", Py_True},
                      {"timestamp", status.attr("timestamp")},
                      {"metadata", metadata}});
}

// _detect_tool_processing_in_status(event): reads the tool information the
// server side writes into a status update's metadata for tool calls and
// results, and marks the step running or finished in that metadata.
py::object detect_tool_processing_in_status(Args& a) {
    py::object event = a[0];
    py::object status = rt::attr_or_none(event, "status");
    if (!rt::truthy(status)) return not_tool_processing();
    py::object message = status_message(event);
    if (!rt::truthy(message)) return not_tool_processing();

    py::object metadata = rt::attr_or_none(event, "metadata");
    if (!rt::truthy(metadata)) metadata = py::dict();
    py::object tool_info = get(metadata, "tool_info");
    if (!rt::truthy(tool_info)) return not_tool_processing();

    // Only the first part of the status message counts.
    py::object parts = rt::attr_or_none(message, "parts");
    py::object message_text = rt::truthy(parts) ? py::object(parts[py::int_(0)].attr("root").attr("text")) : py::none();

    py::object status_key = a.global("MetadataFieldKeys").attr("STATUS");
    py::object step_status = a.global("Status");
    py::object connector = a.global("A2AConnector");
    py::str separator(", ");

    if (rt::contains(tool_info, rt::name("tool_calls"))) {
        py::object tool_calls = tool_info[rt::name("tool_calls")];
        bool has_output = false;
        py::list tool_names;
        for (py::handle call : tool_calls) {
            if (rt::contains(call, rt::name("output"))) has_output = true;
        }
        for (py::handle call : tool_calls) tool_names.append(call.attr("get")(rt::name("name")));
        py::object joined = separator.attr("join")(tool_names);
        py::object default_message;
        if (has_output) {
            default_message = concat({rt::name("Completed "), joined});
            set_item(metadata, status_key, step_status.attr("FINISHED"));
        } else {
            default_message = concat({rt::name("Processing with tools: "), joined});
            set_item(metadata, status_key, step_status.attr("RUNNING"));
        }
        py::object status_message = rt::truthy(message_text) ? message_text : default_message;
        return connector.attr("_create_tool_processing_result")(tool_names, status_message, metadata);
    }
    if (rt::contains(tool_info, rt::name("output"))) {
        py::object tool_name = tool_info[rt::name("name")];
        py::object default_message = concat({rt::name("Completed "), tool_name});
        set_item(metadata, status_key, step_status.attr("FINISHED"));
        py::object status_message = rt::truthy(message_text) ? message_text : default_message;
        py::list tool_names;
        tool_names.append(tool_name);
        return connector.attr("_create_tool_processing_result")(tool_names, status_message, metadata);
    }
    return not_tool_processing();
}

// _create_tool_processing_result(tool_names, status_message, metadata)
py::object create_tool_processing_result(Args& a) {
    return make_dict(
        {{"is_tool_processing", Py_True}, {"tool_names", a[0]}, {"status_message", a[1]}, {"original_metadata", a[2]}});
}

// _extract_custom_metadata_from_status_message(event)
py::object extract_custom_metadata_from_status_message(Args& a) {
    py::object metadata = rt::attr_or_none(a[0], "metadata");
    return PyDict_Check(metadata.ptr()) ? metadata : py::object(py::none());
}

// _process_task_object(res_data, collected_artifacts): a task becomes a
// result when it carries text or its status message files, or when it has
// ended with artifacts (files). Without any text, the content describes the
// status message's files, as a status update holding them reads.
py::object process_task_object(Args& a) {
    py::object res = a[0];
    py::object connector = a.global("A2AConnector");
    py::object texts = connector.attr("_extract_text_content")(res);
    py::list message_files = message_file_dicts(a, status_message(res));
    if (!rt::truthy(texts) && message_files.empty() &&
        !(rt::truthy(rt::attr_or_none(res, "artifacts")) && is_ending_state(a, res.attr("status").attr("state"))))
        return py::none();
    py::object all_artifacts = connector.attr("_convert_and_merge_task_artifacts")(res, a[1]);
    py::object content = message_content(texts, message_files);
    py::object state = res.attr("status").attr("state");
    py::object is_final = connector.attr("_is_task_final_state")(state);
    if (rt::truthy(is_final))
        content = ending_content(state.equal(a.global("TaskState").attr("completed")), content, content, all_artifacts);
    return connector.attr("_create_task_response")(res, content, all_artifacts, is_final);
}

// Appends the entries of the task's artifacts whose id is not listed yet.
void merge_task_artifacts(const Args& a, py::handle artifacts, py::list& merged) {
    py::object listed = py::reinterpret_steal<py::object>(PySet_New(nullptr));
    if (!listed) throw py::error_already_set();
    for (py::handle existing : merged) listed.attr("add")(get(existing, "artifact_id"));
    for (py::handle artifact : artifacts) {
        py::object id = artifact.attr("artifactId");
        if (rt::contains(listed, id)) continue;
        listed.attr("add")(id);
        py::object parts = artifact.attr("parts");
        bool has_parts = rt::truthy(parts);
        py::object count = py::int_(has_parts ? py::len(parts) : 0);
        py::list shapes = has_parts ? file_dicts(a, artifact, parts) : py::list();
        if (shapes.empty()) shapes.append(base_artifact_response(artifact));
        for (py::handle shape : shapes)
            merged.append(artifact_info_of(a, shape, artifact.attr("name"), count).attr("model_dump")());
    }
}

// _convert_and_merge_task_artifacts(res_data, collected_artifacts): the
// collected artifacts first, then the task's own whose id is new, then the
// files of its status message that are not listed yet. Each file of a task
// artifact (type, name, inline data or URI) becomes an entry in the form a
// streamed artifact has, so a reply that ends in a task loses none of its
// files; an artifact without files is one entry of its id and name.
py::object convert_and_merge_task_artifacts(Args& a) {
    py::list merged = rt::list_of(a[1]);
    py::object artifacts = rt::attr_or_none(a[0], "artifacts");
    if (rt::truthy(artifacts)) merge_task_artifacts(a, artifacts, merged);
    py::list message_files = message_file_dicts(a, status_message(a[0]));
    if (message_files.empty()) return merged;
    py::object listed = py::reinterpret_steal<py::object>(PySet_New(nullptr));
    if (!listed) throw py::error_already_set();
    for (py::handle entry : merged) listed.attr("add")(entry_key(a, entry));
    collect_new_entries(a, message_files, make_dict({{"collected_artifacts", merged}, {"seen_artifact_hashes", listed}}));
    return merged;
}

// _is_task_final_state(state)
py::object is_task_final_state(Args& a) { return py::bool_(is_ending_state(a, a[0])); }

// _create_task_response(res_data, content, all_artifacts, is_final)
py::object create_task_response(Args& a) {
    py::object res = a[0];
    py::object metadata = rt::call(a.global("create_metadata"), {}, {{"content", a[1]}, {"is_final", a[3]}});
    return make_dict({{"status", rt::name("success")},
                      {"task_state", res.attr("status").attr("state").attr("value")},
                      {"content", a[1]},
                      {"task_id", res.attr("id")},
                      {"context_id", res.attr("contextId")},
                      {"artifacts", a[2]},
                      {"final", a[3]},
                      {"timestamp", utc_now_iso(a)},
                      {"metadata", metadata}});
}

// _process_message_object(res_data, artifact_tracker=None): a message reply
// ends the exchange. It is the final, completed result: its texts (data parts
// as JSON text) are the content, its files join the reply's artifacts, and
// the result lists every artifact collected. A message of files alone is a
// result too. A message that only says again the answer whose closing chunk
// gave the reply's final result adds nothing.
py::object process_message_object(Args& a) {
    py::object res = a[0];
    py::object parts = rt::attr_or_none(res, "parts");
    if (!rt::truthy(parts)) return py::none();
    py::list texts = part_texts(a, parts);
    py::list files = message_file_dicts(a, res);
    if (texts.empty() && files.empty()) return py::none();
    py::object tracker = tracker_or_new(a, a[1]);
    bool nothing_new = collect_new_entries(a, files, tracker).empty();
    py::object content = message_content(texts, files);
    if (nothing_new && answer_closes_reply(tracker) && content.equal(get(get(tracker, "final_answer"), "content")))
        return py::none();
    py::object metadata = a.global("A2AConnector").attr("_extract_artifact_metadata")(res, content, py::bool_(true));
    return make_dict({{"status", rt::name("success")},
                      {"task_state", rt::name("completed")},
                      {"content", content},
                      {"task_id", rt::attr_or_none(res, "taskId")},
                      {"context_id", rt::attr_or_none(res, "contextId")},
                      {"artifacts", rt::list_of(tracker[rt::name("collected_artifacts")])},
                      {"final", Py_True},
                      {"timestamp", utc_now_iso(a)},
                      {"metadata", metadata}});
}

}  // namespace

void define_status_conversion(rt::ClassBuilder& c) {
    c.static_method("_extract_text_content", {Param("res_data")}, extract_text_content,
                    "Texts of a task: those of its artifacts, else those of its status message.");
    c.static_method("_handle_task_state_update", {Param("event"), Param("artifact_tracker", py::none())},
                    handle_task_state_update,
                    "Convert a status update into a tool-progress or status result, the files of its message "
                    "collected; None when it yields nothing.");
    c.static_method("_create_tool_processing_response", {Param("event"), Param("tool_detection")},
                    create_tool_processing_response, "Build the tool-progress result of a status update.");
    c.static_method("_extract_status_message_texts", {Param("event")}, extract_status_message_texts,
                    "Texts of the status message of an update.");
    c.static_method("_should_filter_completion_message", {Param("event"), Param("extracted_texts")},
                    should_filter_completion_message,
                    "Whether the update is the bare closing notice of a finished task.");
    c.static_method("_create_status_response", {Param("event"), Param("extracted_texts")}, create_status_response,
                    "Build the status result of an update.");
    c.static_method("_create_final_status_response", {Param("event"), Param("artifact_tracker")},
                    create_final_status_response,
                    "Build the final result of a reply that a final status update ends; None when it adds nothing.");
    c.static_method("_detect_tool_processing_in_status", {Param("event")}, detect_tool_processing_in_status,
                    "Detect tool calls or tool results in the metadata of a status update.");
    c.static_method("_create_tool_processing_result", {Param("tool_names"), Param("status_message"), Param("metadata")},
                    create_tool_processing_result, "Build the detection record of tool processing.");
    c.static_method("_extract_custom_metadata_from_status_message", {Param("event")},
                    extract_custom_metadata_from_status_message,
                    "The update's metadata when it is a dictionary, else None.");
    c.static_method("_process_task_object", {Param("res_data"), Param("collected_artifacts")}, process_task_object,
                    "Convert a task into a result; None when it carries no text or message file and has not ended "
                    "with artifacts.");
    c.static_method("_convert_and_merge_task_artifacts", {Param("res_data"), Param("collected_artifacts")},
                    convert_and_merge_task_artifacts,
                    "The collected artifacts followed by the task's artifacts whose ids are new and the files of "
                    "its status message not listed yet.");
    c.static_method("_is_task_final_state", {Param("state")}, is_task_final_state,
                    "Whether the task state ends the exchange: completed, failed, canceled, rejected, "
                    "input-required or auth-required.");
    c.static_method("_create_task_response",
                    {Param("res_data"), Param("content"), Param("all_artifacts"), Param("is_final")},
                    create_task_response, "Build the result of a task.");
    c.static_method("_process_message_object", {Param("res_data"), Param("artifact_tracker", py::none())},
                    process_message_object,
                    "Convert a message reply into the final, completed result; None when it carries no text or file.");
}

}  // namespace vesk_agents::utils::a2a_connector
