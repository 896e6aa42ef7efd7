// LangGraphReactAgent: the message builders that turn one tool output into
// tool result messages and artifacts: a LangGraph Command (its update carries
// the result, artifacts, metadata and maybe messages of its own), a text, and
// the older dictionary form. Every tool result message carries, besides its
// content, a `tool_calls` dictionary with the call's name, the model's own
// arguments, the output and the execution time, which the event stream reads.
#include "groups.hpp"

namespace vesk_agents::agent::langgraph_react_agent {

namespace {

using rt::Args;
using rt::Param;

// Returns the new reference that PyObject_GetItem gives, so it is stolen, not borrowed. A missing
// key raises here, unlike get_item, which turns it into None: a tool call without "name", "args"
// or "id" therefore fails.
py::object entry(py::handle tool_call, py::handle key) {
    PyObject* value = PyObject_GetItem(tool_call.ptr(), key.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// response_metadata is tested as a handle, not for truth: a null handle leaves the keyword out,
// while an empty dictionary is still passed on.
py::object tool_result_message(const Args& a, py::handle content, py::handle tool_call, py::handle execution_time,
                               py::handle response_metadata = py::handle()) {
    py::dict info;
    info["name"_n] = entry(tool_call, "name"_n);
    info["args"_n] = entry(tool_call, "args"_n);
    // The same object serves as the message's content and as the output in `tool_calls`; the
    // builders below pass both as text.
    info["output"_n] = content;
    info["time"_n] = execution_time;
    py::object tool_call_id = entry(tool_call, "id"_n);
    py::object message_type = a.global("ToolMessage");
    if (response_metadata) {
        return rt::call(message_type, {},
                        {{"content", content}, {"tool_call_id", tool_call_id}, {"tool_calls", info},
                         {"response_metadata", response_metadata}});
    }
    return rt::call(message_type, {}, {{"content", content}, {"tool_call_id", tool_call_id}, {"tool_calls", info}});
}

// Returns (messages, artifacts, metadata delta). A Command whose update is missing, None or empty
// still gives one message, with empty content.
py::object command_tool_output(Args& a) {
    py::object output = a[1], tool_call = a[2], execution_time = a[3];
    py::object update = attr_or_none(output, "update");
    if (!truthy(update)) update = py::dict();

    // New containers, so that extending them leaves the lists and the dictionary inside the
    // Command's update as the tool made them. The messages themselves are shared, not copied.
    py::list messages, artifacts;
    py::dict metadata_delta;
    py::object update_artifacts = get_item(update, "artifacts");
    if (PyList_Check(update_artifacts.ptr())) artifacts.attr("extend")(update_artifacts);
    py::object metadata = get_item(update, "metadata");
    bool has_metadata = PyDict_Check(metadata.ptr());
    if (has_metadata) metadata_delta.attr("update")(metadata);

    py::object update_messages = get_item(update, "messages");
    // A list of messages from the tool replaces the built one, and "result" is then not read. This
    // holds for an empty list too: {"messages": [], "result": "x"} gives no message at all.
    if (PyList_Check(update_messages.ptr())) {
        messages.attr("extend")(update_messages);
    } else {
        py::str result_key("result");
        // Testing for the key keeps absent and None apart: no "result" gives "", while a "result"
        // of None gives the text "None".
        py::object text = contains(update, result_key) ? py::str(update[result_key]) : py::str("");
        messages.append(tool_result_message(a, text, tool_call, execution_time));
    }

    // Only the first message receives the earlier step ids, and it is changed in place even when
    // it came from the tool. With an empty message list the ids remain only in the metadata delta.
    if (has_metadata && truthy(messages)) {
        py::object previous = get_item(metadata, "previous_step_ids");
        if (PyList_Check(previous.ptr()) && truthy(previous)) {
            try {
                merge_previous_step_ids(messages[0], previous);
            } catch (py::error_already_set& e) {
                // A failed merge, such as one over an unhashable id, does not cost the tool its
                // result: errors that rt::is_exception accepts are dropped, and the others go on
                // to the caller.
                if (!rt::is_exception(e)) throw;
            }
        }
    }
    return py::make_tuple(messages, artifacts, metadata_delta);
}

py::object simple_tool_output(Args& a) {
    py::object text = a[1], tool_call = a[2], execution_time = a[3];
    py::list messages;
    messages.append(tool_result_message(a, text, tool_call, execution_time));
    // The empty list keeps the pair shape that the dictionary form also returns.
    return py::make_tuple(messages, py::list());
}

// The artifacts are the output's own, in a new list; the tools node adds
// them to the step's pending list once, so the state's list is never changed
// from inside a tool call.
py::object legacy_tool_output(Args& a) {
    py::object output = a[1], tool_call = a[2], execution_time = a[3];
    bool mapping = is_instance(output, a.global("Mapping"));
    py::list artifacts;
    py::object text;
    if (mapping) {
        py::object own = get_item(output, "artifacts");
        if (PyList_Check(own.ptr())) artifacts.attr("extend")(own);
        py::str result_key("result");
        // Without "result" the whole mapping becomes the text: {"result": 5} gives "5", but {"a":
        // 1} gives "{'a': 1}".
        text = contains(output, result_key) ? py::str(output[result_key]) : py::str(output);
    } else {
        text = py::str(output);
    }
    py::dict response_metadata;
    // Narrower than the Mapping test above: a mapping that is not a dict gives its result and
    // artifacts but no metadata. The copy keeps later merges into the message from adding keys to
    // the tool's own dictionary.
    if (PyDict_Check(output.ptr())) {
        py::object metadata = get_item(output, "metadata");
        if (PyDict_Check(metadata.ptr())) response_metadata.attr("update")(metadata);
    }
    py::list messages;
    messages.append(tool_result_message(a, text, tool_call, execution_time, response_metadata));
    return py::make_tuple(messages, artifacts);
}

// Never called by the agent itself; kept for subclasses that use it.
py::object handle_tool_artifacts(Args& a) {
    py::object output = a[1], pending_artifacts = a[2];
    py::str artifacts_key("artifacts");
    // "result" is looked up only when "artifacts" is present. {"artifacts": [], "result": "x"}
    // gives "x", while {"result": "x"} alone falls through to the text of the whole dictionary.
    if (PyDict_Check(output.ptr()) && contains(output, artifacts_key)) {
        py::object artifacts = output[artifacts_key];
        if (PyList_Check(artifacts.ptr())) pending_artifacts.attr("extend")(artifacts);
        py::object result = output.attr("get")("result", "");
        return py::make_tuple(py::str(result), pending_artifacts);
    }
    return py::make_tuple(py::str(output), pending_artifacts);
}

}  // namespace

void merge_previous_step_ids(py::handle message, py::handle ids) {
    py::object response_metadata = message.attr("response_metadata");
    py::str key("previous_step_ids");
    if (!contains(response_metadata, key)) response_metadata[key] = py::list();
    py::object existing = response_metadata[key];
    // A dictionary used as an ordered-independent lookup, so each id must be hashable; the order
    // of the result comes from `merged` alone.
    py::dict seen;
    py::list merged;
    // Existing ids go first and keep their places: ["a", "b"] with ["b", "c"] gives ["a", "b",
    // "c"]. Repeats within either source collapse as well.
    for (py::handle source : {py::handle(existing), ids}) {
        for (py::handle id : source) {
            if (contains(seen, id)) continue;
            seen[id] = py::none();
            merged.append(id);
        }
    }
    // Stores a new list only after both sources were read, so the old list object is not altered
    // and a failure in the loop leaves it in place.
    response_metadata[key] = merged;
}

void define_artifact_helper(rt::ClassBuilder& c) {
    Types t = types(c);
    // Subscripting with a tuple passes several type arguments at once, giving tuple[str,
    // list[dict[str, Any]]].
    py::object pair_t = rt::type(PyTuple_Type)[py::make_tuple(t.str, t.artifacts)];
    c.def("_handle_tool_artifacts", {Param("self"), Param("tool_output").ann(t.Any), Param("pending_artifacts").ann(t.artifacts)},
          handle_tool_artifacts,
          "Handle artifact extraction from a tool output: return the result text and the pending artifacts,\n"
          "extended with the output's artifacts.",
          pair_t);
}

void define_converters(rt::ClassBuilder& c) {
    py::object g = c.globals();
    Types t = types(c);
    py::object pair_t = rt::type(PyTuple_Type)[py::make_tuple(t.tool_messages, t.artifacts)];
    py::object triple_t = rt::type(PyTuple_Type)[py::make_tuple(t.tool_messages, t.artifacts, t.dict_str_any)];
    // The handlers read their arguments by position, with self at 0, so the order of these
    // parameters must match a[1], a[2] and a[3] in command_tool_output. The same goes for the two
    // registrations below.
    c.def("_process_command_tool_output",
          {Param("self"), Param("tool_output").ann(g["Command"]), Param("tool_call").ann(t.dict_str_any),
           Param("execution_time").ann(t.float_)},
          command_tool_output,
          "Convert a Command output into tool messages, artifacts and a metadata delta.", triple_t);
    c.def("_process_simple_tool_output",
          {Param("self"), Param("agent_result_text").ann(t.str), Param("tool_call").ann(t.dict_str_any),
           Param("execution_time").ann(t.float_)},
          simple_tool_output, "Convert a text output into one tool message and no artifacts.", pair_t);
    // Calling `deprecated` with its version and reason gives the decorator that c.decorated takes.
    // The name is looked up in the module's globals while the class is built, so it must be there
    // by then.
    py::object deprecated =
        g["deprecated"](py::arg("version") = "0.5.0", py::arg("reason") = "Use _process_command_tool_output instead");
    c.decorated(deprecated, "_process_legacy_tool_output",
                {Param("self"), Param("tool_output").ann(t.dict_str_any), Param("tool_call").ann(t.dict_str_any),
                 Param("execution_time").ann(t.float_), Param("pending_artifacts").ann(t.artifacts)},
                legacy_tool_output,
                "Normalise a dictionary output that may hold \"artifacts\" and \"result\" into one tool message and\n"
                "its artifacts.",
                pair_t);
}

}  // namespace vesk_agents::agent::langgraph_react_agent
