// LangGraphReactAgent: what happens to a tool's output once it exists. The
// run's thread id, the automatic storage of outputs whose tool asks for it
// (so later calls can name them as "$tool_output.<call_id>"), the dispatch of
// an output to its message builder by kind, a sub-agent's previous step ids
// on the first tool message, and the reference chunks of tools that save
// their output history.
#include "groups.hpp"

namespace vesk_agents::agent::langgraph_react_agent {

namespace {

using rt::Args;
using rt::Param;

// A None or empty thread_id_key on the agent falls back to "thread_id". The presence check and the
// extraction both take the key from here, so they look under the same name.
py::object thread_id_key(py::handle self) {
    py::object key = self.attr("thread_id_key");
    return truthy(key) ? key : py::str("thread_id");
}

// Yields the thread id as a string. None and an empty dictionary both count as no configuration
// and get a fresh uuid4 at each call, so two such calls give two different ids; a caller that
// needs a stable id has to keep the first one.
py::object extract_thread_id_from_config(Args& a) {
    py::object self = a[0], config = a[1];
    if (!truthy(config)) {
        py::str thread_id(a.global("uuid").attr("uuid4")());
        a.global("logger").attr("warning")(agent_text(self, "No config provided, generated new thread_id: ", thread_id));
        return thread_id;
    }
    // Plain subscripts: a non-empty dictionary without "configurable", or without the thread key
    // in it, raises KeyError instead of getting a generated id. Other value types are turned into
    // text, so a thread id of 42 comes back as "42".
    return py::str(config[py::str("configurable")][thread_id_key(self)]);
}

// True when the run configuration names its thread.
bool carries_thread_id(const Args& a, py::handle self, py::handle config) {
    // The same test with which extract_thread_id_from_config chooses to generate an id, so a
    // configuration refused here is one for which that method would invent one.
    if (!truthy(config)) return false;
    py::object configurable = get_item(config, "configurable");
    // The Mapping test has to come first: a membership test on None or another non-container would
    // raise, and the short circuit prevents it.
    return is_instance(configurable, a.global("Mapping")) && contains(configurable, thread_id_key(self));
}

// Passes a row of conditions before anything is stored, and each one that fails returns None
// without an error. The missing thread id is tested last, so its warning appears just for tools
// that asked for storage and had an output to store.
py::object handle_automatic_tool_storage(Args& a) {
    py::object self = a[0], params = a[1], config = a[2];
    py::object manager = run_tool_output_manager(a, params.attr("state"_n), config);
    if (!truthy(manager)) return py::none();
    // The agent's own manager acts here as a switch: it must be set, but the output goes to the
    // manager found for the run above.
    if (!truthy(self.attr("tool_output_manager"_n))) return py::none();
    py::object output = params.attr("tool_output"_n);
    // Tests for None, not for truth, so an empty string, 0 or an empty list is still stored as a
    // result.
    if (output.is_none()) return py::none();
    if (!truthy(attr_or_none(params.attr("tool"), "store_final_output"))) return py::none();

    py::object tool_call = params.attr("tool_call");
    py::object tool_name = tool_call[py::str("name")];
    py::object logger = a.global("logger");
    // Under an invented thread id the output could never be referenced.
    if (!carries_thread_id(a, self, config)) {
        logger.attr("warning")(agent_text(self, "No thread_id in the run configuration, skipping automatic "
                                                "storage of the output of tool '",
                                          tool_name, "'"));
        return py::none();
    }
    // carries_thread_id has already found the key, so the built-in extraction takes its subscript
    // path here and generates no id.
    py::object thread_id = self.attr("_extract_thread_id_from_config")(config);
    // Stores the reduced form: for an output {"result": 5, "metadata": {}} the stored data is 5,
    // not the whole dictionary.
    py::object data = self.attr("_extract_storable_data")(output);
    py::object call_id = params.attr("tool_call_id");
    manager.attr("store_output")(a.global("StoreOutputParams")(
        py::arg("call_id") = call_id, py::arg("tool_name") = tool_name, py::arg("data") = data,
        py::arg("tool_args") = params.attr("resolved_args"), py::arg("thread_id") = thread_id,
        py::arg("description") = py::none(), py::arg("tags") = py::none(),
        py::arg("agent_name") = self.attr("name")));
    logger.attr("debug")("Auto-stored output for tool '%s' with call_id: %s in thread: %s", tool_name, call_id,
                         thread_id);
    return py::none();
}

// Chooses the handler by kind, text first, then Command, then everything else, and returns its
// (messages, artifacts, metadata delta) triple. Handlers are called through self, so a subclass
// can replace one of them. The pending artifacts go to the last handler alone.
py::object process_tool_output_result(Args& a) {
    py::object self = a[0], output = a[1], tool_call = a[2], execution_time = a[3], pending = a[4];
    if (PyUnicode_Check(output.ptr())) {
        return rt::call_method(self, "_handle_string_output"_n, output, tool_call, execution_time);
    }
    // Made anew for each output, because the handlers fill it in place and hand it back as the
    // third part of the triple; a shared dictionary would carry one call's metadata into
    // another's.
    py::dict metadata_delta;
    if (is_instance(output, a.global("Command"))) {
        return rt::call_method(self, "_handle_command_output"_n, output, tool_call, execution_time, metadata_delta);
    }
    return rt::call_method(self, "_handle_legacy_output"_n, output, tool_call, execution_time, pending,
                           metadata_delta);
}

// Converts the Command into three parts and lays the converted metadata over the dictionary passed
// in, which is also the one returned. Equal keys take the converted value: {"a": 1} updated with
// {"a": 2} gives {"a": 2}.
py::object handle_command_output(Args& a) {
    py::object self = a[0], output = a[1], tool_call = a[2], execution_time = a[3], metadata_delta = a[4];
    std::vector<py::object> converted =
        unpack(self.attr("_process_command_tool_output")(py::arg("tool_output") = output,
                                                         py::arg("tool_call") = tool_call,
                                                         py::arg("execution_time") = execution_time),
               3);
    if (truthy(converted[2])) metadata_delta.attr("update")(converted[2]);
    return py::make_tuple(converted[0], converted[1], metadata_delta);
}

// Text carries no metadata, so the converter yields two parts and an empty dictionary is added to
// keep the triple that the other handlers return.
py::object handle_string_output(Args& a) {
    py::object self = a[0], output = a[1], tool_call = a[2], execution_time = a[3];
    std::vector<py::object> converted =
        unpack(rt::call(self.attr("_process_simple_tool_output"_n), {},
                        {{"agent_result_text", output}, {"tool_call", tool_call}, {"execution_time", execution_time}}),
               2);
    return py::make_tuple(converted[0], converted[1], py::dict());
}

// Conversion comes before the metadata step, since that step writes on the first of the messages
// just built. The messages are changed in place, so the returned triple already shows the step
// ids.
py::object handle_legacy_output(Args& a) {
    py::object self = a[0], output = a[1], tool_call = a[2], execution_time = a[3], pending = a[4];
    py::object metadata_delta = a[5];
    // The pending list itself is handed over, not a copy. Its identity matters later:
    // accumulate_tool_result does not extend the pending list with an artifact list that is that
    // same object.
    std::vector<py::object> converted = unpack(
        self.attr("_process_legacy_tool_output")(py::arg("tool_output") = output, py::arg("tool_call") = tool_call,
                                                 py::arg("execution_time") = execution_time,
                                                 py::arg("pending_artifacts") = pending),
        2);
    // Dictionaries are the one kind looked into for metadata here; other objects return with the
    // delta as it was passed in.
    if (PyDict_Check(output.ptr())) self.attr("_process_legacy_metadata")(output, converted[0], metadata_delta);
    return py::make_tuple(converted[0], converted[1], metadata_delta);
}

// Takes a single entry out of the output's metadata. With {"metadata": {"previous_step_ids":
// ["s1"], "x": 1}} the delta gains previous_step_ids ["s1"], and x is not carried over. Metadata
// that is no dictionary, or ids that are no list (a tuple, for instance), leave both the delta and
// the messages untouched.
py::object process_legacy_metadata(Args& a) {
    py::object self = a[0], output = a[1], messages = a[2], metadata_delta = a[3];
    py::object metadata = get_item(output, "metadata");
    if (!PyDict_Check(metadata.ptr())) return py::none();
    py::object previous = get_item(metadata, "previous_step_ids");
    if (!PyList_Check(previous.ptr())) return py::none();
    // build_tool_state_updates takes this key out again before the delta becomes the run's
    // metadata, so the ids have to reach the state on the message, which the next call sees to.
    metadata_delta[py::str("previous_step_ids")] = new_list(previous);
    self.attr("_attach_previous_step_ids_to_message")(messages, previous);
    return py::none();
}

// Looks at the first message alone. An empty list returns early because index 0 would raise, and a
// first message of another type is left as it is, even when a ToolMessage follows it.
py::object attach_previous_step_ids_to_message(Args& a) {
    py::object messages = a[1], ids = a[2];
    if (!truthy(messages)) return py::none();
    py::object first = messages[py::int_(0)];
    if (!is_instance(first, a.global("ToolMessage"))) return py::none();
    try {
        merge_previous_step_ids(first, ids);
    } catch (py::error_already_set& e) {
        // Ordinary errors of the merge are dropped, so a tool result is not lost over its step
        // ids. What rt::is_exception rejects goes on to the caller.
        if (!rt::is_exception(e)) throw;
    }
    return py::none();
}

// The type's __name__, for log texts. Py_TYPE returns a borrowed reference, hence
// reinterpret_borrow; stealing it would release a reference the function does not own.
py::str class_name(py::handle obj) {
    return py::str(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__"));
}

// Returns a list in each case, empty when the tool gives no references. Two conditions come first:
// the history attribute must have a true value, while the formatter need only exist. Ordinary
// errors of the formatter are logged and not passed on, so they do not fail the tool call.
py::object extract_references_from_tool(Args& a) {
    py::object tool = a[1], output = a[2];
    py::list references;
    if (!truthy(attr_or_none(tool, a.global("SAVE_OUTPUT_HISTORY")))) return references;
    if (!has_attr(tool, a.global("FORMAT_AGENT_REFERENCE"))) return references;

    py::object logger = a.global("logger");
    try {
        py::object formatted = py::getattr(tool, a.global("FORMAT_AGENT_REFERENCE"))(output);
        // Both accepted shapes end as a flat list: [c1, c2] is taken over as it is, a single Chunk
        // c becomes [c]. The elements of a list are not checked for their type.
        if (PyList_Check(formatted.ptr())) {
            references.attr("extend")(formatted);
        } else if (is_instance(formatted, a.global("Chunk"))) {
            references.append(formatted);
        } else {
            logger.attr("warning")(cat("Invalid reference data format from ", class_name(tool), ": ", formatted));
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        // Catching an error in C++ does not make it Python's current exception, which
        // exc_info=True reads. This object therefore lives across the logging calls below.
        rt::Handling h(e);
        // Starts over with an empty list, so a failure halfway through extending leaves no partial
        // references behind.
        references = py::list();
        // These three types and their subclasses get a warning without a traceback. Others, such
        // as a KeyError, are logged as errors with one.
        if (e.matches(PyExc_AttributeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) {
            logger.attr("warning")(cat("Failed to extract references from ", class_name(tool), ": ", e.value()));
        } else {
            logger.attr("error")(cat("Unexpected error extracting references from ", class_name(tool), ": ",
                                     e.value()),
                                 py::arg("exc_info") = true);
        }
    }
    return references;
}

// A present "result" key wins whatever its value.
py::object extract_storable_data(Args& a) {
    py::object output = a[1];
    py::str result_key("result");
    if (is_instance(output, a.global("Command"))) {
        // A Command is reduced to its update, and one with an empty or None update yields an empty
        // dictionary rather than None.
        py::object update = attr_or_none(output, "update");
        if (!truthy(update)) update = py::dict();
        return contains(update, result_key) ? py::object(update[result_key]) : update;
    }
    if (PyUnicode_Check(output.ptr())) return output;
    if (PyDict_Check(output.ptr())) return contains(output, result_key) ? py::object(output[result_key]) : output;
    // Other kinds are stored as their text: the list [1, 2] becomes "[1, 2]", so a later reader
    // gets a string and not the list.
    return py::str(output);
}

}  // namespace

// The implementations read their arguments by position (a[0], a[1] and so on), so the order of the
// Param entries must match those indexes. The config of the storage method may be left out, which
// then ends in the missing thread id warning if the earlier conditions hold.
void define_thread_and_storage(rt::ClassBuilder& c) {
    py::object g = c.globals();
    Types t = types(c);
    c.def("_extract_thread_id_from_config", {Param("self"), Param("config").ann(t.opt_dict_str_any)},
          extract_thread_id_from_config,
          "Return the run's thread id from the graph configuration; a new one (with a warning) when there is\n"
          "no configuration.",
          t.str);
    c.def("_handle_automatic_tool_storage",
          {Param("self"), Param("params").ann(g["ToolStorageParams"]),
           Param("config", py::none()).ann(t.opt_dict_str_any)},
          handle_automatic_tool_storage,
          "Store the output of a tool whose store_final_output is set in the run's tool output manager.",
          py::none());
}

// Annotations such as Command are looked up in the module globals while the class is being built,
// so those names must be there before this runs. The dispatcher passes its arguments by position,
// which ties the parameter order of the three handlers to its calls.
void define_output_dispatch(rt::ClassBuilder& c) {
    py::object g = c.globals();
    Types t = types(c);
    py::object base_list = t.base_messages;
    c.def("_process_tool_output_result",
          {Param("self"), Param("tool_output").ann(t.Any), Param("tool_call").ann(t.dict_str_any),
           Param("execution_time").ann(t.float_), Param("pending_artifacts").ann(t.artifacts)},
          process_tool_output_result,
          "Process a tool output into tool messages, artifacts and a metadata delta, by the output's kind.",
          t.message_triple);
    c.def("_handle_command_output",
          {Param("self"), Param("tool_output").ann(g["Command"]), Param("tool_call").ann(t.dict_str_any),
           Param("execution_time").ann(t.float_), Param("metadata_delta").ann(t.dict_str_any)},
          handle_command_output, "Handle Command outputs.", t.message_triple);
    c.def("_handle_string_output",
          {Param("self"), Param("tool_output").ann(t.str), Param("tool_call").ann(t.dict_str_any),
           Param("execution_time").ann(t.float_)},
          handle_string_output, "Handle text outputs.", t.message_triple);
    c.def("_handle_legacy_output",
          {Param("self"), Param("tool_output").ann(t.Any), Param("tool_call").ann(t.dict_str_any),
           Param("execution_time").ann(t.float_), Param("pending_artifacts").ann(t.artifacts),
           Param("metadata_delta").ann(t.dict_str_any)},
          handle_legacy_output, "Handle dictionary and other outputs.", t.message_triple);
    c.def("_process_legacy_metadata",
          {Param("self"), Param("tool_output").ann(t.dict_str_any), Param("messages").ann(base_list),
           Param("metadata_delta").ann(t.dict_str_any)},
          process_legacy_metadata,
          "Take over a dictionary output's previous step ids into the metadata delta and the first tool\n"
          "message.",
          py::none());
    c.def("_attach_previous_step_ids_to_message",
          {Param("self"), Param("messages").ann(base_list), Param("prev_ids").ann(t.list[t.Any])},
          attach_previous_step_ids_to_message,
          "Attach previous step ids to the response metadata of the first tool message.", py::none());
}

// Binds the two helpers that read a raw tool output without changing it into messages: one for
// reference chunks, one for the stored data.
void define_references_and_storable(rt::ClassBuilder& c) {
    py::object g = c.globals();
    Types t = types(c);
    c.def("_extract_references_from_tool", {Param("self"), Param("tool").ann(g["BaseTool"]), Param("tool_output").ann(t.Any)},
          extract_references_from_tool, "Extract reference chunks from tools that save their output history.",
          t.chunks);
    c.def("_extract_storable_data", {Param("self"), Param("tool_output").ann(t.Any)}, extract_storable_data,
          "Return the part of a tool output that is stored for later reference.", t.Any);
}

}  // namespace vesk_agents::agent::langgraph_react_agent
