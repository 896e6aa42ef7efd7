// DelegationToolManager: consuming a sub-agent's event stream and shaping
// its answer into the delegation tool's result: the plain text
// "[<name>] <answer>", or a Command whose update carries the answer with the
// sub-agent's artifacts, filtered metadata, token usage and references into
// the parent's graph state.
#include <optional>

#include "groups.hpp"

namespace vesk_agents::utils::langgraph::tool_managers::delegation_tool_manager {

namespace {

using rt::Args;
using rt::Param;

// The level is the name of the logger method to call, so "info" runs logger.info. The message
// arrives fully formatted, with no further arguments for the logger to merge in.
py::object log(const Args& a, const char* level, py::handle message) {
    return a.global("logger").attr(level)(message);
}

// Older text-only shaping, kept for callers outside the delegation tools.
py::object handle_delegation_response(Args& a) {
    // Index 0 holds self in the manager's methods, so the declared arguments start at 1.
    py::object agent_name = a[1], result = a[2];
    try {
        if (!PyDict_Check(result.ptr())) return str_of(result);
        py::object output_key = a.global("OUTPUT_KEY");
        // The fallback text is used only when the key is absent. A key that is present but holds
        // None yields the text "None" instead, because get returns the stored value.
        py::object missing =
            py::str("No '{}' key found in response from agent {}.").format(output_key, agent_name);
        py::object output = get(result, output_key, missing);
        log(a, "info", py::str("DelegationToolManager: Agent '{}' responded: {}").format(agent_name, output));
        return str_of(output);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        log(a, "warning",
            py::str("DelegationToolManager: Error formatting delegation response from '{}': {}")
                .format(agent_name, e.value()));
        // The fallback is the text of the whole result, not of its output entry. An error raised
        // by this conversion is outside the try block and reaches the caller.
        return str_of(result);
    }
}

// A run that ends without a final chunk but reported a failure on the way
// (a "failed" item or an error event) failed: its text is the failure's.
bool is_failure(py::handle self, py::handle chunk, py::handle error_type) {
    if (equals(get(chunk, "status"), rt::name("failed"))) return true;
    // The event type is compared by identity with the enum member, so a string that merely equals
    // it does not count as an error event.
    return self.attr("_extract_event_type")(chunk).is(error_type);
}

// Missing content and content holding None both fall back to the text of the whole chunk, so the
// error still says something. An empty string is kept as it is.
py::str failure_text(py::handle chunk) {
    py::object content = get(chunk, "content");
    return content.is_none() ? str_of(chunk) : str_of(content);
}

// Every dictionary chunk is forwarded before the next one is awaited, so the
// parent's stream shows the sub-agent's tool activity while it works. The
// stream always runs to its end: chunks after a final one are forwarded too.
rt::Coro handle_delegation_streaming(Args a) {
    // The coroutine takes its Args by value because its body goes on running after suspensions,
    // when a reference to the caller's object could dangle.
    py::object self = a[0], agent = a[1], query = a[2], kwargs = a[3], writer = a[4];
    py::object error_type = a.global("A2AStreamEventType").attr("ERROR");
    py::object final_chunk = py::none();
    py::object failure_chunk = py::none();
    // The query is the only positional argument, and the keyword arguments are merged into a new
    // dictionary. This call and the __aiter__ call stay outside the try block: if either fails
    // there is no iterator yet to close.
    py::object stream = call_spread(agent.attr("arun_a2a_stream"), query, kwargs);
    py::object iterator = stream.attr("__aiter__")();
    // C++ forbids co_await inside a catch handler. The exception is therefore parked here, and the
    // closing of the stream is awaited after the handler has ended.
    std::exception_ptr stopped;
    try {
        for (;;) {
            py::object item = co_await rt::anext(iterator);
            // The end of the stream is a sentinel object compared by identity, so an item that is
            // None or empty does not end the loop.
            if (item.is(rt::exhausted())) break;
            if (!PyDict_Check(item.ptr())) continue;
            // Forwarding comes before classification and goes through the manager, so an override
            // takes effect. If it throws, the loop stops with this chunk neither recorded as final
            // nor as a failure.
            self.attr("_forward_sub_agent_chunk")(item, writer);
            // The final test wins over the failure test: a chunk with a true is_final and the
            // status "failed" is recorded as final and raises nothing. As the loop goes on, a
            // later final chunk replaces an earlier one, and likewise for failures.
            if (rt::truthy(self.attr("_is_delegation_chunk_final")(item))) {
                final_chunk = item;
            } else if (is_failure(self, item, error_type)) {
                failure_chunk = item;
            }
        }
    } catch (...) {
        stopped = rt::caught();
    }
    if (stopped) {
        // A failure of the forwarding, a cancellation or a closing leaves the
        // sub-agent's stream suspended: close it here, so that its end-of-run
        // clean-up has run, in this context, before what stopped the loop
        // passes on (rather than whenever the loop finalises it). A failure
        // of that clean-up does not replace what stopped the loop.
        try {
            co_await rt::aclose(iterator);
        } catch (py::error_already_set& e) {
            // An error that rt::is_exception does not accept is the exception to the rule above:
            // it passes on in place of what stopped the loop.
            if (!rt::is_exception(e)) throw;
        }
        std::rethrow_exception(stopped);
    }
    // A failure counts only when no final chunk was seen, whichever came first. The items
    // "failed", "completed" return the completed chunk, while "failed" followed by ordinary chunks
    // raises RuntimeError with the failed item's text.
    if (final_chunk.is_none() && !failure_chunk.is_none()) {
        rt::raise(PyExc_RuntimeError, failure_text(failure_chunk));
    }
    // The result is None when the stream brought neither a final chunk nor a failure;
    // format_final_chunk_sub_agent_output accepts that value.
    co_return final_chunk;
}

py::object is_delegation_chunk_final(Args& a) {
    py::object chunk = a[1];
    // The flag is tested for truth and the status for equality. A chunk lacking both keys gets
    // None for each and is not final.
    if (rt::truthy(get(chunk, "is_final"))) return py::bool_(true);
    return py::bool_(equals(get(chunk, "status"), rt::name("completed")));
}

py::object has_response_extras(Args& a) {
    // Arguments 1 to 4 are the artifacts, metadata update, token usage and references. The test is
    // truthiness, so an empty list or dictionary counts as absent just as None does.
    for (std::size_t i = 1; i <= 4; ++i) {
        if (rt::truthy(a[i])) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object build_response_update_dict(Args& a) {
    py::object agent_name = a[1], text_response = a[2];
    py::dict update;
    // The result text is set whether or not there are extras. For an agent "math" and the answer
    // "4" it is "[math] 4".
    set_item(update, a.global("RESULT_KEY"), py::str("[{}] {}").format(agent_name, text_response));
    // These keys stand in the order of the arguments from index 3 on: for i = 2, a[5], the token
    // usage, goes under USAGE_METADATA_KEY. Changing the order here or in the signature alone
    // would file values under the wrong key.
    py::object keys[] = {a.global("ARTIFACTS_KEY"), a.global("METADATA_KEY"), a.global("USAGE_METADATA_KEY"),
                         a.global("MetadataFieldKeys").attr("REFERENCES")};
    for (std::size_t i = 0; i < 4; ++i) {
        if (rt::truthy(a[3 + i])) set_item(update, keys[i], a[3 + i]);
    }
    return update;
}

// The step ids go back in after the filter: the parent links to the
// sub-agent's steps through them, while the sub-agent's name stays out.
py::object extract_metadata_from_agent_response(Args& a) {
    py::object self = a[0], result = a[1];
    if (!PyDict_Check(result.ptr())) return py::none();
    // Each level on the way down, the result, its final state and the metadata, has to be a
    // dictionary; otherwise the answer is None, which the callers treat as no metadata.
    py::object state = get(result, "full_final_state", py::dict());
    if (!PyDict_Check(state.ptr())) return py::none();
    py::object metadata = get(state, "metadata");
    if (!PyDict_Check(metadata.ptr())) return py::none();
    // The result must be a dictionary separate from the metadata, since the step ids are written
    // into it below. An override of _filter_metadata has to keep to that.
    py::object filtered = self.attr("_filter_metadata")(metadata);
    py::object previous = get(metadata, "previous_step_ids");
    // The ids are read from the unfiltered metadata, because the filter may have dropped them. The
    // list is copied, so that later changes to the sub-agent's list do not show in the update.
    if (PyList_Check(previous.ptr()) && rt::truthy(previous)) {
        set_item(filtered, "previous_step_ids", list_of(previous));
    }
    if (contains(metadata, "step_id")) {
        py::object step_id = get(metadata, "step_id");
        // With setdefault, a step_id that passed the filter keeps its value, and one that was
        // dropped is put back. An empty or None id is not added.
        if (rt::truthy(step_id)) filtered.attr("setdefault")(rt::name("step_id"), step_id);
    }
    return filtered;
}

py::object filter_metadata(Args& a) {
    py::object metadata = a[1];
    py::object prefixes = a.global("METADATA_INTERNAL_PREFIXES");
    py::object internal_keys = a.global("METADATA_INTERNAL_KEYS");
    py::dict filtered;
    for (py::handle entry : metadata.attr("items")()) {
        std::vector<py::object> pair = rt::unpack(entry, 2);
        py::object key = pair[0];
        bool internal = false;
        for (py::handle prefix : prefixes) {
            // The prefix test calls a string method on the key, so metadata keys have to be
            // strings.
            if (rt::truthy(key.attr("startswith")(prefix))) {
                internal = true;
                break;
            }
        }
        // A key is dropped if it starts with an internal prefix or is itself listed as internal.
        // The values that remain are shared with the source dictionary, not copied.
        if (internal || contains(internal_keys, key)) continue;
        set_item(filtered, key, pair[1]);
    }
    return filtered;
}

py::object handle_delegation_error(Args& a) {
    py::object agent_name = a[1], exception = a[2];
    // The failure becomes a return value instead of being raised again: for an agent "math" and
    // ValueError("bad") the text is "Error calling agent math: bad".
    py::str message = py::str("Error calling agent {}: {}").format(agent_name, exception);
    a.global("logger").attr("error")(
        py::str("DelegationToolManager: Error delegating to '{}': {}").format(agent_name, exception),
        py::arg("exc_info") = true);
    return message;
}

// The metadata update is logged by its keys only: a sub-agent's metadata can
// carry per-tool configurations, credentials included.
void log_extras(const Args& a, py::handle agent_name, py::handle artifacts, py::handle metadata_update,
                py::handle token_usage, py::handle references) {
    const char* prefix = "DelegationToolManager: Agent '{}' responded with ";
    if (rt::truthy(artifacts)) {
        log(a, "info", py::str(std::string(prefix) + "{} artifacts").format(agent_name, py::len(artifacts)));
    }
    if (rt::truthy(metadata_update)) {
        // The keys view is turned into a list so that the log line shows ['a', 'b'] rather than
        // dict_keys(['a', 'b']).
        py::list keys(metadata_update.attr("keys")());
        log(a, "info", py::str(std::string(prefix) + "metadata updates: {}").format(agent_name, keys));
    }
    if (rt::truthy(token_usage)) {
        log(a, "info", py::str(std::string(prefix) + "token usage: {}").format(agent_name, token_usage));
    }
    if (rt::truthy(references)) {
        log(a, "info", py::str(std::string(prefix) + "{} references").format(agent_name, py::len(references)));
    }
}

py::object handle_delegation_response_with_extras(Args& a) {
    py::object self = a[0], agent_name = a[1], result = a[2];
    try {
        // Building a tuple accepts an iterable of any length, so the count is checked by hand, as
        // Python's two-name unpacking would do.
        py::tuple pair(a.global("extract_artifacts_from_agent_response")(result));
        if (py::len(pair) != 2) {
            rt::raise(PyExc_ValueError, "expected 2 values to unpack, got " + std::to_string(py::len(pair)));
        }
        py::object text_response = pair[0], artifacts = pair[1];
        py::object metadata_update = self.attr("_extract_metadata_from_agent_response")(result);
        py::object token_usage = a.global("extract_token_usage_from_agent_response")(result);
        py::object references = a.global("extract_references_from_agent_response")(result);
        log_extras(a, agent_name, artifacts, metadata_update, token_usage, references);
        // With nothing but text, the result stays a plain string such as "[math] 4". A single
        // non-empty extra, say one artifact, switches to a Command holding that same string under
        // RESULT_KEY and the artifact under ARTIFACTS_KEY.
        if (!rt::truthy(self.attr("_has_response_extras")(artifacts, metadata_update, token_usage, references))) {
            return py::str("[{}] {}").format(agent_name, text_response);
        }
        py::object update = self.attr("_build_response_update_dict")(agent_name, text_response, artifacts,
                                                                      metadata_update, token_usage, references);
        return rt::call(a.global("Command"), {}, {{"update", update}});
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        log(a, "warning",
            py::str("DelegationToolManager: Error formatting delegation response from '{}': {}")
                .format(agent_name, e.value()));
        // The fallback gives up the extras and also the "[name]" prefix: the caller gets the text
        // of the raw result.
        return str_of(result);
    }
}

// A run result, the shape a graph agent's arun returns, from the chunk that
// ended the sub-agent's stream. A key the chunk lacks takes its default; a
// key holding None stays None.
py::object format_final_chunk_sub_agent_output(Args& a) {
    py::object final_result = a[1];
    py::dict result;
    // None lands here too and gives the output "None". The final state still has its four keys,
    // each with a new empty container, so readers need no special case.
    if (!PyDict_Check(final_result.ptr())) {
        set_item(result, "output", str_of(final_result));
        set_item(result, "full_final_state",
                 make_dict({{rt::name("artifacts"), py::list()},
                            {rt::name("references"), py::list()},
                            {rt::name("metadata"), py::dict()},
                            {rt::name("total_usage"), py::dict()}}));
        return result;
    }
    // The whole chunk is turned into text only when it has no "content" key: {"status":
    // "completed"} gives the output "{'status': 'completed'}".
    py::object output = contains(final_result, "content") ? get(final_result, "content") : str_of(final_result);
    set_item(result, "output", output);
    // The lookup keys for references and usage come from module constants, while the keys written
    // are fixed names. The metadata placed here is what extract_metadata_from_agent_response later
    // reads from "full_final_state".
    set_item(result, "full_final_state",
             make_dict({{rt::name("artifacts"), get(final_result, "artifacts", py::list())},
                        {rt::name("references"),
                         get(final_result, a.global("MetadataFieldKeys").attr("REFERENCES"), py::list())},
                        {rt::name("metadata"), get(final_result, "metadata", py::dict())},
                        {rt::name("total_usage"), get(final_result, a.global("TOTAL_USAGE_KEY"), py::dict())}}));
    return result;
}

}  // namespace

void define_text_response(rt::ClassBuilder& c) {
    Types t = types(c.globals());
    c.def("_handle_delegation_response", {Param("self"), Param("agent_name").ann(t.str), Param("result").ann(t.Any)},
          handle_delegation_response,
          "Format a delegated agent's response as text.\n\n"
          "Args:\n"
          "    agent_name: The name of the sub-agent.\n"
          "    result: The sub-agent's run result.\n\n"
          "Returns:\n"
          "    The text of the result's output.",
          t.str);
}

void define_result_shaping(rt::ClassBuilder& c) {
    Types t = types(c.globals());
    py::object opt_list = t.Optional[t.list];
    py::object opt_dict = t.opt_dict_str_any;
    // The names registered here are the ones the functions above look up on self, so renaming one
    // means changing those lookups as well.
    c.def("_handle_delegation_streaming",
          {Param("self"), Param("agent").ann(t.BaseAgent), Param("query").ann(t.str),
           Param("configurable_kwargs").ann(t.dict), Param("writer").ann(t.StreamWriter)},
          handle_delegation_streaming,
          "Consume the sub-agent's event stream to its end, forwarding its chunks to the writer.\n\n"
          "Args:\n"
          "    agent: The sub-agent.\n"
          "    query: The task handed to the sub-agent.\n"
          "    configurable_kwargs: Keyword arguments of the stream call.\n"
          "    writer: The parent's stream writer.\n\n"
          "Returns:\n"
          "    The chunk that ended the sub-agent's run, or None.",
          t.Optional[t.dict]);
    c.def("_is_delegation_chunk_final", {Param("self"), Param("chunk").ann(t.dict)}, is_delegation_chunk_final,
          "Tell whether a sub-agent chunk ends the sub-agent's run.\n\n"
          "Args:\n"
          "    chunk: One chunk of the sub-agent's stream.\n\n"
          "Returns:\n"
          "    True for a final event or a completed item.",
          t.bool_);
    c.def("_handle_delegation_response_with_extras",
          {Param("self"), Param("agent_name").ann(t.str), Param("result").ann(t.Any)},
          handle_delegation_response_with_extras,
          "Shape a sub-agent's run result into the delegation tool's result.\n\n"
          "Args:\n"
          "    agent_name: The name of the sub-agent.\n"
          "    result: The sub-agent's run result.\n\n"
          "Returns:\n"
          "    The text \"[<name>] <answer>\", or a Command whose update carries the answer with the\n"
          "    artifacts, metadata, token usage and references.",
          t.str | t.dict_str_any | t.Command);
    c.def("_has_response_extras",
          {Param("self"), Param("artifacts").ann(t.list), Param("metadata_update").ann(opt_dict),
           Param("token_usage").ann(opt_dict), Param("references").ann(t.list)},
          has_response_extras,
          "Tell whether a sub-agent's answer brings any artifacts, metadata, token usage or references.",
          t.bool_);
    // The implementation reads its arguments by position, a[3] to a[6] for the extras, so the
    // parameters must keep this order.
    c.def("_build_response_update_dict",
          {Param("self"), Param("agent_name").ann(t.str), Param("text_response").ann(t.str),
           Param("artifacts").ann(t.list), Param("metadata_update").ann(opt_dict), Param("token_usage").ann(opt_dict),
           Param("references").ann(t.list)},
          build_response_update_dict,
          "Build the state update of a delegation: the result text and the non-empty extras.",
          t.dict_str_any);
    c.def("_extract_metadata_from_agent_response", {Param("self"), Param("result").ann(t.Any)},
          extract_metadata_from_agent_response,
          "Extract the sub-agent's filtered final metadata, with its step ids, from a run result.\n\n"
          "Args:\n"
          "    result: The sub-agent's run result.\n\n"
          "Returns:\n"
          "    The filtered metadata, or None when the result holds no metadata dictionary.",
          opt_dict);
    c.def("_filter_metadata", {Param("self"), Param("metadata").ann(t.dict_str_any)}, filter_metadata,
          "Drop the graph runtime's and the step machinery's own keys from metadata.\n\n"
          "Args:\n"
          "    metadata: The sub-agent's metadata.\n\n"
          "Returns:\n"
          "    A new dictionary without the internal keys.",
          t.dict_str_any);
    c.def("_handle_delegation_error",
          {Param("self"), Param("agent_name").ann(t.str), Param("exception").ann(py::handle(PyExc_Exception))},
          handle_delegation_error,
          "Log a failed delegation and return its error text.\n\n"
          "Args:\n"
          "    agent_name: The name of the sub-agent.\n"
          "    exception: The error that ended the delegation.\n\n"
          "Returns:\n"
          "    The error text the parent's model receives.",
          t.str);
}

void define_final_chunk_formatting(rt::ClassBuilder& c) {
    Types t = types(c.globals());
    c.def("_format_final_chunk_sub_agent_output",
          {Param("self"), Param("final_result").ann(t.dict | t.str | t.Any)}, format_final_chunk_sub_agent_output,
          "Turn the chunk that ended a sub-agent's stream into a run result.\n\n"
          "Args:\n"
          "    final_result: The final chunk, or None when the stream had none.\n\n"
          "Returns:\n"
          "    A dictionary with \"output\" and \"full_final_state\".",
          t.dict_str_any);
}

}  // namespace vesk_agents::utils::langgraph::tool_managers::delegation_tool_manager
