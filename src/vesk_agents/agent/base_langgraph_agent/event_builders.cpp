// BaseLangGraphAgent: the events of the typed event stream. Every event goes
// through _create_a2a_event, which gives it the agent's name, a step id and
// an empty link list unless its metadata brings them; the message builders
// turn one message of the graph state into at most one event, and a
// streaming tool's chunks become events written to the graph's custom stream.
#include "event_stream_groups.hpp"
#include "vesk_agents/utils/message_text.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

namespace {

using rt::Args;
using rt::Param;

// The metadata keys MetadataFieldKeys.STATUS and .TIME, under which the
// stream's readers find a step's status and time.
py::handle status_key() { return "status"_n; }
py::handle time_key() { return "time"_n; }

// "Processing with tools: a, b", or with sub-agents when any name is a
// delegation tool's; each name once, at its first position.
py::object get_tool_processing_content(Args& a) {
    py::object names = a[1];
    // dict.fromkeys drops repeats and keeps insertion order: ["search", "calc", "search"] becomes
    // search, calc, and the content reads "Processing with tools: search, calc".
    py::list distinct = new_list(rt::type(PyDict_Type).attr("fromkeys"_n)(names));
    bool delegates = false;
    py::str marker("delegate_to");
    // One delegation tool is enough to change the wording for the whole list: ["search",
    // "delegate_to_writer"] gives "Processing with sub-agents: search, delegate_to_writer".
    for (py::handle name : distinct) {
        if (truthy(name.attr("startswith"_n)(marker))) {
            delegates = true;
            break;
        }
    }
    const char* prefix = delegates ? "Processing with sub-agents: " : "Processing with tools: ";
    // An empty list of names leaves the bare prefix, as there is nothing to join.
    return cat(prefix, py::str(", ").attr("join"_n)(distinct));
}

// Returns a pair: the event or None, and whether the run ends with it. The tests run in order of
// precedence, so a model message with both text and tool calls becomes a tool-call event and its
// text is not put into any event here. Tool events never end the run.
py::object parse_a2a_stream_message(Args& a) {
    py::object self = a[0], message = a[1];
    bool is_ai = is_instance(message, a.global("AIMessage"));
    if (is_ai && truthy(message.attr("tool_calls"_n))) {
        return py::make_tuple(self.attr("_create_tool_call_event"_n)(message), false);
    }
    if (is_instance(message, a.global("ToolMessage"))) {
        return py::make_tuple(self.attr("_create_tool_result_event"_n)(message), false);
    }
    // Model text: the text of the content; a message of reasoning blocks only
    // says nothing to the user.
    if (is_ai && truthy(vesk::message_text::content_text(message.attr("content"_n)))) {
        // Returned as it is, since _create_ai_message_event already gives the pair; the other
        // branches build theirs here.
        return self.attr("_create_ai_message_event"_n)(message);
    }
    // Reached by other message kinds and by model messages without text. Even a finish reason of
    // "stop" does not end the run here when the message has no text, because _is_final_response is
    // not consulted.
    return py::make_tuple(py::none(), false);
}

// All calls of one model message share a single event and so a single step id. The details list
// serves twice: as the event's tool_info and as the input for registering this step as the parent
// of each call.
py::object create_tool_call_event(Args& a) {
    py::object self = a[0], message = a[1];
    py::list details;
    py::list names;
    for (py::handle call : message.attr("tool_calls"_n)) {
        py::dict detail;
        // A call without an id is accepted and gets None, while a missing name or args raises
        // KeyError.
        detail["id"_n] = get_or_none(call, "id");
        detail["name"_n] = call["name"_n];
        detail["args"_n] = call["args"_n];
        names.append(detail["name"_n]);
        details.append(detail);
    }
    py::dict tool_info;
    tool_info["tool_calls"_n] = details;
    // The status appears in two forms: a plain string in tool_info, and the Status member in the
    // metadata.
    tool_info["status"_n] = "running"_n;
    py::dict metadata;
    metadata[status_key()] = a.global("Status").attr("RUNNING"_n);
    py::object event = self.attr("_create_a2a_event"_n)(
        py::arg("event_type") = event_type(a, "TOOL_CALL"),
        py::arg("content") = self.attr("_get_tool_processing_content"_n)(names), py::arg("tool_info") = tool_info,
        py::arg("metadata") = metadata, py::arg("is_final") = false,
        py::arg("step_usage") = message.attr("usage_metadata"_n));
    // Both steps take the finished event, because the step id they work with is assigned in
    // _create_a2a_event. They run before the event is returned, so the stream hands it on with its
    // links in place.
    self.attr("_link_tool_call_to_previous_status"_n)(event);
    self.attr("_register_tool_call_parent_steps"_n)(event, details);
    return event;
}

py::object create_tool_result_event(Args& a) {
    py::object self = a[0], message = a[1];
    // The tool node's record of the call; without one every key takes its
    // default.
    PyObject* found = nullptr;
    // This lookup returns 0 and leaves found null when the attribute is missing, and is negative
    // for other errors, which are passed on. A plain ToolMessage without tool_calls thus falls
    // back to an empty record. A found attribute comes as a new reference, which reinterpret_steal
    // takes over.
    if (_PyObject_LookupAttr(message.ptr(), "tool_calls"_n.ptr(), &found) < 0) throw py::error_already_set();
    py::object record = found ? py::reinterpret_steal<py::object>(found) : py::object(py::dict());
    // With an empty record the name is "unknown", the arguments are an empty dictionary, the
    // output is the message's content and the time is None; the event's content then reads
    // "Processing with tools: unknown".
    py::object name = record.attr("get"_n)("name", "unknown");
    py::object args = record.attr("get"_n)("args", py::dict());
    py::object output = record.attr("get"_n)("output", message.attr("content"_n));
    py::object time = record.attr("get"_n)("time");

    // The links are computed before the event takes its own step id.
    py::object sub_prev = self.attr("_get_sub_agent_previous_steps"_n)(message);
    // The sub-agent's steps are fetched first because they are an input to this choice of links.
    py::object previous_ids = self.attr("_determine_previous_step_ids"_n)(message, sub_prev);

    py::dict tool_info;
    tool_info["id"_n] = message.attr("tool_call_id"_n);
    tool_info["name"_n] = name;
    tool_info["args"_n] = args;
    tool_info["output"_n] = output;
    tool_info["execution_time"_n] = time;
    py::dict metadata;
    metadata[status_key()] = a.global("Status").attr("FINISHED"_n);
    metadata[time_key()] = time;
    // Put into the metadata before the event is made, so that _create_a2a_event finds the key and
    // does not fill in an empty list.
    metadata["previous_step_ids"_n] = previous_ids;
    py::list names;
    names.append(name);
    // A tool message's usage is read from response_metadata under a shared key, unlike a model
    // message's, which comes from usage_metadata. Without an entry it is None.
    py::object usage = message.attr("response_metadata"_n).attr("get"_n)(a.global("USAGE_METADATA_KEY"));
    py::object event = self.attr("_create_a2a_event"_n)(
        py::arg("event_type") = event_type(a, "TOOL_RESULT"),
        py::arg("content") = self.attr("_get_tool_processing_content"_n)(names), py::arg("tool_info") = tool_info,
        py::arg("metadata") = metadata, py::arg("is_final") = false, py::arg("step_usage") = usage);
    // Comes last because the completion is recorded from the event, which has its step id by now.
    self.attr("_record_tool_completion"_n)(message, event);
    return event;
}

// One decision, is_final, steers the event type, the links in the metadata, the event's own flag
// and the second half of the returned pair, so these four always agree.
py::object create_ai_message_event(Args& a) {
    py::object self = a[0], message = a[1];
    bool is_final = truthy(self.attr("_is_final_response"_n)(message));
    py::object metadata = self.attr("_build_metadata_for_final_response"_n)(is_final);
    py::object event = self.attr("_create_a2a_event"_n)(
        py::arg("event_type") = event_type(a, is_final ? "FINAL_RESPONSE" : "CONTENT_CHUNK"),
        py::arg("content") = vesk::message_text::content_text(message.attr("content"_n)),
        py::arg("tool_info") = py::none(), py::arg("metadata") = metadata, py::arg("is_final") = is_final,
        py::arg("step_usage") = message.attr("usage_metadata"_n));
    return py::make_tuple(event, is_final);
}

// A model message ends the run when its finish reason is "stop" (OpenAI's
// models), or when the stream saw the graph end right after it: other
// providers name their reasons otherwise ("end_turn", "STOP") or give none.
py::object is_final_response(Args& a) {
    py::object message = a[1];
    // An identity test: another message with equal content does not count. It comes before the
    // finish reason, so a message without any response metadata can still end the run.
    if (rt::context_value(a.global("_RUN_ENDING_MESSAGE_CVAR")).is(message)) return py::bool_(true);
    py::object response_metadata = attr_or_none(message, "response_metadata");
    if (!truthy(response_metadata)) return py::bool_(false);
    // The match is exact. "tool_calls", "STOP" or an absent reason all give false, and such a
    // message is final just when the identity test above accepted it.
    return py::bool_(equals(response_metadata.attr("get"_n)("finish_reason"), "stop"_n));
}

// Links are looked up for a final response; a content chunk gets an empty dictionary. A failed
// lookup is logged and the metadata goes back without links, so the user still receives the
// answer.
py::object build_metadata_for_final_response(Args& a) {
    py::object self = a[0], is_final = a[1];
    py::dict metadata;
    if (!truthy(is_final)) return metadata;
    try {
        py::object previous = self.attr("_get_previous_step_ids"_n)();
        // An empty result is left out, since _create_a2a_event supplies the empty list itself.
        if (truthy(previous)) metadata["previous_step_ids"_n] = previous;
    } catch (py::error_already_set& e) {
        // Errors that rt::is_exception does not accept pass through untouched instead of being
        // logged and swallowed.
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        log_with_traceback(a, "warning", "Attaching previous_step_ids to final response failed: %s", e);
    }
    return metadata;
}

// The single place where an event dictionary is put together. Its indices follow the parameter
// list in define_event_factory, and callers here pass keywords and leave the rest to the defaults
// declared there.
py::object create_a2a_event(Args& a) {
    py::object self = a[0], type = a[1], content = a[2], given = a[3], tool_info = a[4], thinking = a[5];
    py::object is_final = a[6], artifacts = a[7], references = a[8], step_usage = a[9], total_usage = a[10];

    // The caller's metadata is copied, never changed; keys it brings win.
    py::dict metadata = PyDict_Check(given.ptr()) ? dict_copy(given) : py::dict();
    py::handle agent_name = "agent_name"_n, step_id = "step_id"_n, previous = "previous_step_ids"_n;
    if (!metadata.contains(agent_name)) metadata[agent_name] = self.attr("name"_n);
    // The test is for the key and not its value, so a key present with None also wins. An id is
    // generated just when none was brought: metadata {"step_id": "s1"} keeps "s1", and
    // _generate_meaningful_step_id is not called.
    if (!metadata.contains(step_id)) metadata[step_id] = self.attr("_generate_meaningful_step_id"_n)(type, tool_info);
    if (!metadata.contains(previous)) metadata[previous] = py::list();

    py::dict event;
    event["event_type"_n] = type;
    event["content"_n] = content;
    event["metadata"_n] = metadata;
    event["tool_info"_n] = tool_info;
    event["is_final"_n] = is_final;
    event["artifacts"_n] = artifacts;
    event["references"_n] = references;
    event[a.global("STEP_USAGE_KEY")] = step_usage;
    event[a.global("TOTAL_USAGE_KEY")] = total_usage;
    // Unlike the other keys, which are present even when their value is None, this one is left out
    // when there is nothing to report. Readers must allow for its absence.
    if (!thinking.is_none()) event["thinking_and_activity_info"_n] = thinking;
    return event;
}

// A streaming tool's chunk becomes a tool-call or tool-result event on the
// run's custom stream; chunks of any other type are dropped silently.
py::object create_tool_streaming_event(Args& a) {
    py::object self = a[0], chunk = a[1], writer = a[2], tool_name = a[3];
    py::object types = a.global("A2AStreamEventType");
    // The type may come as a string or as an A2AStreamEventType member. A missing one is None,
    // which is neither, and the chunk is dropped.
    py::object type = get_or_none(chunk, "event_type");
    if (PyUnicode_Check(type.ptr())) {
        try {
            // After this conversion both forms compare alike below. A ValueError means an unknown
            // type name and drops the chunk; other errors reach the caller.
            type = types(type);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return py::none();
        }
    } else if (!rt::isinstance(type, types)) {
        return py::none();
    }
    // A sub-agent's content chunks and final response stop here, so its answer cannot pass for the
    // end of the parent's run.
    if (!equals(type, types.attr("TOOL_CALL"_n)) && !equals(type, types.attr("TOOL_RESULT"_n))) return py::none();

    // Without a content of its own, the tool's name (never the sub-agent wording).
    py::object content = contains(chunk, "content"_n) ? py::object(chunk["content"_n])
                                                      : py::object(cat("Processing with tools: ", tool_name));
    // The chunk's own agent name, step id and links survive, because metadata that is brought
    // along wins in the factory. Its is_final flag, artifacts, references and usage are not
    // carried over: the event takes the defaults, with is_final false.
    py::object event = self.attr("_create_a2a_event"_n)(
        py::arg("event_type") = type, py::arg("content") = content,
        py::arg("metadata") = get_or_none(chunk, "metadata"), py::arg("tool_info") = get_or_none(chunk, "tool_info"),
        py::arg("thinking_and_activity_info") = get_or_none(chunk, "thinking_and_activity_info"));
    // The event leaves through the writer alone; the method itself returns None.
    writer(event);
    return py::none();
}

// The annotation dict[str, Any], shared by the metadata and information parameters.
py::object info_type(const rt::ClassBuilder& c) {
    return rt::type(PyDict_Type)[py::make_tuple(rt::type(PyUnicode_Type), c.globals()["Any"])];
}

}  // namespace

void define_message_parsing(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::handle str_t = rt::type(PyUnicode_Type);
    // The event is optional in this pair because a message may yield none. The pair of
    // _create_ai_message_event further down has no Optional, as that method always builds one.
    py::object pair_t = rt::type(PyTuple_Type)[py::make_tuple(g["Optional"][g["A2AEvent"]], rt::type(PyBool_Type))];
    c.def("_get_tool_processing_content", {Param("self"), Param("tool_names").ann(rt::type(PyList_Type)[str_t])},
          get_tool_processing_content,
          "Return the content of a tool event: \"Processing with tools: \" (or \"Processing with sub-agents: \"\n"
          "when a delegation tool is among them) followed by the distinct tool names.",
          str_t);
    c.def("_parse_a2a_stream_message", {Param("self"), Param("message").ann(g["BaseMessage"])},
          parse_a2a_stream_message,
          "Turn one message of the graph state into (event or None, whether the event ends the run).", pair_t);
}

void define_tool_call_event(rt::ClassBuilder& c) {
    py::object g = c.globals();
    c.def("_create_tool_call_event", {Param("self"), Param("message").ann(g["AIMessage"])}, create_tool_call_event,
          "Build the tool-call event of a model message, linked to the steps it follows.", g["A2AEvent"]);
}

void define_result_and_text_events(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::handle bool_t = rt::type(PyBool_Type);
    py::object pair_t = rt::type(PyTuple_Type)[py::make_tuple(g["A2AEvent"], bool_t)];
    c.def("_create_tool_result_event", {Param("self"), Param("message").ann(g["ToolMessage"])},
          create_tool_result_event,
          "Build the tool-result event of a tool message, linked to its tool call or to the sub-agent's steps.",
          g["A2AEvent"]);
    c.def("_create_ai_message_event", {Param("self"), Param("message").ann(g["AIMessage"])}, create_ai_message_event,
          "Build the event of model text: the final response, or a content chunk; with whether it is final.",
          pair_t);
    c.def("_is_final_response", {Param("self"), Param("message").ann(g["AIMessage"])}, is_final_response,
          "Tell whether a model message ends the run: finish reason \"stop\", or the graph ended after it.",
          bool_t);
    c.def("_build_metadata_for_final_response", {Param("self"), Param("is_final_response").ann(bool_t)},
          build_metadata_for_final_response,
          "Return the metadata of a model-text event: a final response's links to the steps it follows.",
          info_type(c));
}

void define_event_factory(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Optional = g["Optional"];
    py::object info_t = info_type(c);
    py::handle list_t = rt::type(PyList_Type);
    // The order here fixes the indices a[1] to a[10] in create_a2a_event. The false default of
    // is_final matters too: create_tool_streaming_event does not pass the flag and relies on it.
    c.def("_create_a2a_event",
          {Param("self"), Param("event_type").ann(g["A2AStreamEventType"]),
           Param("content").ann(rt::type(PyUnicode_Type)),
           Param("metadata", py::none()).ann(Optional[info_t]), Param("tool_info", py::none()).ann(Optional[info_t]),
           Param("thinking_and_activity_info", py::none()).ann(Optional[info_t]),
           Param("is_final", false).ann(rt::type(PyBool_Type)), Param("artifacts", py::none()).ann(Optional[list_t]),
           Param("references", py::none()).ann(Optional[list_t]),
           Param("step_usage", py::none()).ann(Optional[info_t]),
           Param("total_usage", py::none()).ann(Optional[info_t])},
          create_a2a_event,
          "Build one event of the typed stream.\n\n"
          "The metadata is a copy of the given one, completed with the agent's name, a new step id and an empty\n"
          "list of previous step ids where it has none.",
          g["A2AEvent"]);
    c.def("_create_tool_streaming_event",
          {Param("self"), Param("chunk").ann(info_t), Param("writer").ann(g["StreamWriter"]),
           Param("tool_name").ann(rt::type(PyUnicode_Type))},
          create_tool_streaming_event,
          "Write a streaming tool's tool-call or tool-result chunk to the graph's custom stream as an event.",
          py::none());
}

}  // namespace vesk_agents::agent::base_langgraph_agent
