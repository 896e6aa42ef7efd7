// BaseA2AExecutor: where one item of an agent's event stream becomes A2A
// traffic — its merged metadata, its attached artifacts, and the handler of
// its event type (tool, status and error notices here; the answer text in
// streamed_answer.cpp).
#include "groups.hpp"

namespace vesk_agents::a2a::server::base_executor {
namespace {

using rt::Args;
using rt::Param;

// An agent message with one text part: the form of tool and status notices.
py::object notice_message(const Args& a, py::handle text, py::handle task_id, py::handle context_id) {
    // The message holds the text as the only part, and a new uuid4 gives each notice its own id,
    // so two notices with equal text remain distinct messages.
    py::list parts;
    parts.append(rt::call(a.global("Part"), {}, {{"root", rt::call(a.global("TextPart"), {}, {{"text", text}})}}));
    py::str message_id(a.global("uuid").attr(rt::name("uuid4"))());
    py::object agent_role = a.global("Role").attr(rt::name("agent"));
    return rt::call(a.global("Message"), {},
                    {{"role", agent_role},
                     {"parts", parts},
                     {"messageId", message_id},
                     {"taskId", task_id},
                     {"contextId", context_id}});
}

// A working status update with the notice text and the event's merged metadata.
rt::Coro send_working_notice(const Args& a, py::handle text, py::handle metadata) {
    // Shared by handlers whose arguments all have the updater, task id and context id at positions
    // 2, 3 and 4; a new caller must keep that order. The arguments are held by reference and the
    // text and metadata as borrowed handles, so the caller has to keep them alive by awaiting this
    // coroutine directly, as the handlers below do.
    py::object self = a[0], updater = a[2], task_id = a[3], context_id = a[4];
    py::object message = notice_message(a, text, task_id, context_id);
    py::object params = rt::call(a.global("StatusUpdateParams"), {},
                                 {{"metadata", metadata}, {"task_id", task_id}, {"context_id", context_id}});
    py::object working = a.global("TaskState").attr(rt::name("working"));
    py::object sending = rt::call_method(self, rt::name("_update_status"), updater, working, message, params);
    co_await std::move(sending);
    // False tells the reader of the stream to go on: a working status does not end the task.
    co_return false;
}

// _handle_stream_event(self, chunk, updater, task_id, context_id, event_queue, metadata=None)
rt::Coro handle_stream_event(Args a) {
    py::object self = a[0], chunk = a[1], updater = a[2], task_id = a[3], context_id = a[4];
    py::object event_queue = a[5], metadata = a[6];

    py::object event_type = get(chunk, "event_type");
    // The merge returns a new dictionary, so the cumulative time written into it on the next line
    // reaches neither the event nor the request metadata.
    py::object final_metadata = rt::call_method(self, rt::name("_prepare_event_metadata"), chunk, metadata);
    rt::call_method(self, rt::name("_apply_cumulative_time"), task_id, final_metadata);
    // Every item's files go out before the item itself: a tool result's
    // files before its notice, the answer's before the completed state.
    co_await rt::call_method(self, rt::name("_process_event_artifacts"), chunk, updater, task_id);

    // By equality with the members: a plain string such as "tool_call" is no event type.
    py::object types = a.global("A2AStreamEventType");
    // Each branch only picks a handler and stores its awaitable; the single co_await at the end
    // runs it and passes its flag on. Arguments are positional, and the handlers differ in their
    // order: the content chunk handler takes the event queue second where the others take the
    // updater.
    py::object handling;
    // Tool handlers are given the request metadata as it came in, not final_metadata, because they
    // do the merge themselves.
    if (event_type.equal(types.attr(rt::name("TOOL_CALL")))) {
        handling = rt::call_method(self, rt::name("_handle_tool_call_event"), chunk, updater, task_id, context_id,
                                   metadata);
    } else if (event_type.equal(types.attr(rt::name("TOOL_RESULT")))) {
        handling = rt::call_method(self, rt::name("_handle_tool_result_event"), chunk, updater, task_id, context_id,
                                   metadata);
    } else if (event_type.equal(types.attr(rt::name("CONTENT_CHUNK")))) {
        handling = rt::call_method(self, rt::name("_handle_content_chunk_event"), chunk, event_queue, task_id,
                                   context_id, final_metadata);
    } else if (event_type.equal(types.attr(rt::name("FINAL_RESPONSE")))) {
        handling = rt::call_method(self, rt::name("_handle_final_response_event"), chunk, updater, event_queue,
                                   task_id, context_id, final_metadata);
    } else if (event_type.equal(types.attr(rt::name("STATUS_UPDATE")))) {
        // No metadata is passed along: the status handler builds its own from the event alone.
        handling = rt::call_method(self, rt::name("_handle_status_update_event"), chunk, updater, task_id, context_id);
    } else if (event_type.equal(types.attr(rt::name("ERROR"))) ||
               // The stream failure item (no event type, "status" "failed") fails the task like an error event.
               (event_type.is_none() && get(chunk, "status").equal(py::str("failed")))) {
        handling = rt::call_method(self, rt::name("_handle_error_event"), chunk, updater, task_id, context_id);
    } else {
        // An unknown type, including None without a "failed" status, is logged and skipped, and
        // the stream continues. Files attached to such an item have already been sent by this
        // point.
        a.global("logger").attr("warning")(cat({py::str("Unknown event type: "), event_type}));
        co_return false;
    }
    co_return co_await std::move(handling);
}

// _prepare_event_metadata(self, chunk, metadata): later layers replace
// earlier ones key by key; neither input is changed.
py::object prepare_event_metadata(Args& a) {
    py::object chunk = a[1], metadata = a[2];
    py::object keys = a.global("MetadataFieldKeys");
    // Layers are applied from the general to the specific. Request metadata {"a": 1, "b": 1} and
    // event metadata {"b": 2} give {"a": 1, "b": 2}; the references and the fields below are then
    // written over both. Values are not deep-copied, so nested dictionaries remain shared with the
    // inputs.
    py::dict merged;
    if (!metadata.is_none() && rt::truthy(metadata)) update(merged, metadata);
    py::object own = get(chunk, "metadata");
    if (!own.is_none() && rt::truthy(own)) update(merged, own);

    py::object references_key = keys.attr(rt::name("REFERENCES"));
    py::object references = get(chunk, references_key);
    if (!references.is_none() && rt::truthy(references)) {
        // References are serialized before they are stored, unlike the four fields below, which go
        // in as they are. The same key names the field in the event and in the result.
        merged[references_key] = a.global("serialize_references_for_metadata")(references);
    }
    for (const char* member : {"TOOL_INFO", "STEP_USAGE", "TOTAL_USAGE", "THINKING_AND_ACTIVITY_INFO"}) {
        py::object key = keys.attr(member);
        py::object value = get(chunk, key);
        // Empty or None values are skipped, so they do not erase what an earlier layer set: if the
        // event metadata already holds a value under the tool info key and the event's own field
        // is {}, the earlier value stays.
        if (!value.is_none() && rt::truthy(value)) merged[key] = value;
    }
    return merged;
}

// _handle_tool_call_event(self, chunk, updater, task_id, context_id, metadata=None)
rt::Coro handle_tool_call_event(Args a) {
    // Subscripting makes "content" mandatory: an event without it raises here, before anything is
    // sent, and the error goes to the caller.
    py::object text = a[1][rt::name("content")];
    py::object final_metadata = rt::call_method(a[0], rt::name("_prepare_event_metadata"), a[1], a[5]);
    co_return co_await send_working_notice(a, text, final_metadata);
}

// _handle_tool_result_event(self, chunk, updater, task_id, context_id, metadata=None)
rt::Coro handle_tool_result_event(Args a) {
    // The text comes from a method on self, so a subclass can change the wording of tool results
    // without replacing this handler. The metadata is merged as for a tool call.
    py::object text = rt::call_method(a[0], rt::name("_extract_tool_result_status_message"), a[1]);
    py::object final_metadata = rt::call_method(a[0], rt::name("_prepare_event_metadata"), a[1], a[5]);
    co_return co_await send_working_notice(a, text, final_metadata);
}

// _handle_status_update_event(self, chunk, updater, task_id, context_id):
// the request metadata is not part of a status notice's metadata.
rt::Coro handle_status_update_event(Args a) {
    // None as the request layer leaves only what the event itself carries: its metadata,
    // references, tool information and usage.
    py::object final_metadata = rt::call_method(a[0], rt::name("_prepare_event_metadata"), a[1], py::none());
    py::object text = a[1][rt::name("content")];
    co_return co_await send_working_notice(a, text, final_metadata);
}

// _handle_error_event(self, chunk, updater, task_id, context_id): ends the
// task whatever the event's is_final says; the ids come from the message.
rt::Coro handle_error_event(Args a) {
    py::object self = a[0], chunk = a[1], task_id = a[3], context_id = a[4];
    py::object content = chunk[rt::name("content")];
    // The event's content is the whole text of the failure message, so it is shown to the client
    // as it stands. An event without "content" raises here and no failed status is sent by this
    // handler.
    py::object message =
        rt::call(a.global("new_agent_text_message"), {content}, {{"context_id", context_id}, {"task_id", task_id}});
    // Only the final flag is set. Unlike the working notices, a failure carries no merged metadata
    // in its parameters.
    py::object params = rt::call(a.global("StatusUpdateParams"), {}, {{"final", py::handle(Py_True)}});
    py::object failed = a.global("TaskState").attr(rt::name("failed"));
    py::object sending = rt::call(self.attr(rt::name("_update_status")), {a[2], failed, message}, {{"params", params}});
    co_await std::move(sending);
    // True travels back through _handle_stream_event and tells the reader to stop, since nothing
    // may follow a final status.
    co_return true;
}

// _extract_tool_result_status_message(self, chunk)
py::object extract_tool_result_status_message(Args& a) {
    py::object chunk = a[1];
    // Tool information is optional, and so is the name in it. With {"name": "search"} the notice
    // reads "Completed search"; with no information, or an empty name, the event's content is used
    // instead.
    py::object tool_info = get(chunk, a.global("MetadataFieldKeys").attr(rt::name("TOOL_INFO")));
    if (!tool_info.is_none() && rt::truthy(tool_info)) {
        py::object name = get(tool_info, "name");
        if (!name.is_none() && rt::truthy(name)) return cat({py::str("Completed "), name});
    }
    // On this fallback the content must be present, as a missing key raises. When a tool name was
    // found, the content is never read, so such an event may lack it.
    return chunk[rt::name("content")];
}

}  // namespace

void define_dispatch(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Optional = g["Optional"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, py::object(g["Any"]))];
    c.def("_handle_stream_event",
          {Param("self"), Param("chunk").ann(g["A2AEvent"]), Param("updater").ann(g["TaskUpdater"]),
           Param("task_id").ann(str_t), Param("context_id").ann(str_t), Param("event_queue").ann(g["EventQueue"]),
           Param("metadata", py::none()).ann(Optional[dict_str_any])},
          handle_stream_event,
          "Handle one item of the agent's stream: its metadata, its artifacts, then its event type.\n\n"
          "Returns True when the task has reached a final state and the stream must be read no further.",
          bool_t);
    // metadata has no default, so callers have to state the request layer explicitly, as the
    // status handler does by passing None.
    c.def("_prepare_event_metadata",
          {Param("self"), Param("chunk").ann(g["A2AEvent"]), Param("metadata").ann(Optional[dict_str_any])},
          prepare_event_metadata,
          "Merge the given metadata, the event's metadata, its references, tool information and usage into a\n"
          "new dictionary.",
          dict_str_any);
}

void define_tool_handlers(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Optional = g["Optional"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, py::object(g["Any"]))];
    // One list serves both tool handlers, and its order is fixed by their bodies: position 1 is
    // the event, 2 to 4 are what send_working_notice reads, and 5 is the request metadata. Moving
    // an entry here would shift the arguments without any compile error.
    rt::Params params = {Param("self"),
                         Param("chunk").ann(g["A2AEvent"]),
                         Param("updater").ann(g["TaskUpdater"]),
                         Param("task_id").ann(str_t),
                         Param("context_id").ann(str_t),
                         Param("metadata", py::none()).ann(Optional[dict_str_any])};
    c.def("_handle_tool_call_event", params, handle_tool_call_event,
          "Report a tool call as a working status update; returns False.", bool_t);
    c.def("_handle_tool_result_event", params, handle_tool_result_event,
          "Report a tool result as a working status update; returns False.", bool_t);
}

void define_notice_handlers(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    // This list has no metadata entry, so the handlers registered with it must not read position
    // 5. Positions 2 to 4 match those of the tool handlers, which lets the status handler share
    // send_working_notice.
    rt::Params params = {Param("self"), Param("chunk").ann(g["A2AEvent"]), Param("updater").ann(g["TaskUpdater"]),
                         Param("task_id").ann(str_t), Param("context_id").ann(str_t)};
    c.def("_handle_status_update_event", params, handle_status_update_event,
          "Report a status notice as a working status update; returns False.", bool_t);
    c.def("_handle_error_event", params, handle_error_event,
          "Report an error event as the task's final failed status; returns True.", bool_t);
    c.def("_extract_tool_result_status_message", {Param("self"), Param("chunk").ann(g["A2AEvent"])},
          extract_tool_result_status_message,
          "Return 'Completed <tool name>' for a tool result with a tool name, else the event's content.", str_t);
}

}  // namespace vesk_agents::a2a::server::base_executor
