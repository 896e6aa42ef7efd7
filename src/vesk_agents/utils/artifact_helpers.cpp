// The standard ways for tools to hand artifacts to an agent run: a LangGraph
// Command whose update holds the agent's text, the artifact payloads and an
// optional metadata delta; the older dictionary responses (deprecated); the
// error text of tools; and the two helpers of delegation to a sub-agent.
#include "artifact_helpers/artifact_handler.hpp"
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;
using vesk_agents::artifact_helpers::text_form;

// The shared handler, never de-duplicating: every call builds a fresh
// payload and its cache stays empty.
py::object create_with_default_handler(Args& a, py::handle result, py::handle data, py::handle name,
                                       py::handle description, py::handle mime_type) {
    // create_artifact deduplicates by default, so the explicit false at the end of this call
    // matters. Without it the one shared handler would keep a response for each new artifact, and
    // a repeated artifact would come back with the text "Using cached artifact: ..." instead of
    // the caller's own result.
    py::object create = a.global("_default_handler").attr(rt::name("create_artifact"));
    // Arguments go by keyword, so these names must match the parameters that
    // define_artifact_handler declares for create_artifact; their order there is free to differ.
    return create(py::arg("result") = result, py::arg("data") = data, py::arg("artifact_name") = name,
                  py::arg("artifact_description") = description, py::arg("mime_type") = mime_type,
                  py::arg("enable_deduplication") = false);
}

// {"result": ..., "artifacts": [payload]} from a handler response.
py::dict artifact_update(py::handle response) {
    // The handler answers with a single payload under "artifact"; here it becomes a one-element
    // list under "artifacts", so single and multiple creators produce the same shape. Both keys
    // must be present in the response, as they are on both return paths of create_artifact.
    py::dict update;
    update["result"] = response[py::str("result")];
    py::list artifacts;
    artifacts.append(response[py::str("artifact")]);
    update["artifacts"] = artifacts;
    return update;
}

// Command comes from langgraph.types, imported in body. A tool that returns one has its update
// applied to the graph state, so the keys of the dict passed here are the names of state fields.
py::object command(Args& a, py::handle update) { return a.global("Command")(py::arg("update") = update); }

// Serves two registered functions, create_artifact_response and create_text_artifact_response. It
// reads its arguments by position, which is why the content parameter can have a different name in
// each; the order of the parameters must stay the same in both.
py::object create_artifact_response(Args& a) {
    return artifact_update(create_with_default_handler(a, a[0], a[1], a[2], a[3], a[4]));
}

// Passes the payloads through as given: nothing is validated, dumped or checked for emptiness,
// unlike create_multiple_artifacts_command. The dictionary holds the caller's own list, not a
// copy.
py::object create_multiple_artifacts_response(Args& a) {
    py::dict response;
    response["result"] = a[0];
    response["artifacts"] = a[1];
    return response;
}

// The Command variant of create_artifact_response: the same payload and the same two keys, plus
// the optional metadata, wrapped by command. Errors from the handler, such as a TypeError for data
// that is neither bytes nor str, pass through before a Command exists.
py::object create_artifact_command(Args& a) {
    py::dict update = artifact_update(create_with_default_handler(a, a[0], a[1], a[2], a[3], a[4]));
    // Both None and an empty dict are falsy, so in either case the update has no "metadata" key at
    // all rather than an empty value.
    if (rt::truthy(a[5])) update["metadata"] = a[5];
    return command(a, update);
}

// Builds one Command from a mix of Artifact records and payload dicts. The whole list is converted
// before the Command is made, so one bad item fails the call and no partial update results.
py::object create_multiple_artifacts_command(Args& a) {
    py::object artifacts = a[1];
    // Covers None, which is the parameter's default, as well as an empty list. Both end in a
    // ValueError instead of a Command without artifacts.
    if (!rt::truthy(artifacts)) {
        rt::raise(PyExc_ValueError, "At least one of 'artifacts' must be provided and non-empty");
    }
    py::object artifact_type = a.global("Artifact");
    py::list payloads;
    for (py::handle item : artifacts) {
        // Tested before the dict case: a record is already a model instance and only needs
        // dumping, while a dict still has to be validated.
        if (rt::isinstance(item, artifact_type)) {
            payloads.append(item.attr(rt::name("model_dump"))());
        } else if (PyDict_Check(item.ptr())) {
            try {
                // The dict is validated into an Artifact and dumped again, so the update carries
                // what the model produces rather than the caller's dict, and both kinds of item
                // end up in the same form.
                payloads.append(artifact_type.attr(rt::name("model_validate"))(item).attr(rt::name("model_dump"))());
            } catch (py::error_already_set& e) {
                // Only pydantic's ValidationError is turned into the "Invalid artifact dict"
                // error. Anything else raised while validating or dumping is rethrown unchanged,
                // so unrelated failures keep their own type.
                if (!e.matches(a.global("ValidationError"))) throw;
                rt::Handling handling(e);
                // The original exception is passed along as the cause, which keeps pydantic's
                // details on the failing fields reachable from the ValueError.
                rt::raise_from(PyExc_ValueError, rt::cat({"Invalid artifact dict: ", e.value()}), e);
            }
        } else {
            rt::raise(PyExc_TypeError, "artifacts items must be Artifact or dict");
        }
    }
    py::dict update;
    update["result"] = a[0];
    update["artifacts"] = payloads;
    // As in create_artifact_command, the key is left out when there is no metadata; here the delta
    // is the third argument.
    if (rt::truthy(a[2])) update["metadata"] = a[2];
    return command(a, update);
}

// Returns plain text, not a Command. The wording lives in the handler's method of the same name,
// so both entry points give the same "Error: " prefix.
py::object create_error_response(Args& a) {
    return a.global("_default_handler").attr(rt::name("create_error_response"))(a[0]);
}

// Splits a sub-agent's answer into a pair of text and artifact list, which fit the first two
// parameters of create_delegation_response_with_artifacts. Missing keys are not errors: they fall
// back to the text of the whole dict and to an empty list.
py::object extract_artifacts_from_agent_response(Args& a) {
    py::object result = a[0];
    // A result that is not a dict, such as a plain string, has no state to search; its str() form
    // is the text and the list is empty. For example "done" gives ("done", []).
    if (!PyDict_Check(result.ptr())) return py::make_tuple(py::str(result), py::list());
    // The value under "output" is returned as it is, without conversion to str; only the fallback
    // is converted. An "output" that is present but empty still wins over the fallback, because
    // the test is for the key and not for its value.
    py::object text = rt::contains(result, rt::name("output")) ? py::object(result[py::str("output")])
                                                                : py::object(py::str(result));
    // The empty dict is used only when "full_final_state" is absent. A value stored under that key
    // must itself have a get method, since the next lookup calls it.
    py::object state = result.attr(rt::name("get"))(py::str("full_final_state"), py::dict());
    // The state's own list, not a copy; anything but a list counts as none.
    py::object artifacts = state.attr(rt::name("get"))(py::str("artifacts"), py::list());
    if (!PyList_Check(artifacts.ptr())) artifacts = py::list();
    return py::make_tuple(text, artifacts);
}

// Wraps a sub-agent's text and artifacts in a Command. Artifacts are taken as finished payloads
// and are not validated here.
py::object create_delegation_response_with_artifacts(Args& a) {
    py::object result = a[0];
    py::object agent_name = a[2];
    py::dict update;
    if (rt::truthy(agent_name)) {
        // With text forms "researcher" and "done" the result reads "[researcher] done". With an
        // empty name, the default, the else branch stores the result untouched and without
        // text_form.
        update["result"] = py::str("[") + text_form(agent_name) + py::str("] ") + text_form(result);
    } else {
        update["result"] = result;
    }
    // An empty list, as extract_artifacts_from_agent_response returns when it finds nothing,
    // leaves the key out of the update.
    if (rt::truthy(a[1])) update["artifacts"] = a[1];
    return command(a, update);
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Utility functions for artifact handling in agent tools."));
    py::object typing = rt::import("typing");
    py::object builtins = rt::import("builtins");
    m.set("base64", rt::import("base64"));
    m.set("hashlib", rt::import("hashlib"));
    m.set("Any", py::object(typing.attr("Any")));
    // These imports must come before define_artifact_handler, which fetches "deprecated" from the
    // scope at once. The functions and handler methods also look up Command, ValidationError,
    // Artifact, ArtifactType, get_mime_type_from_filename and hashlib by name when they run, so
    // removing a name here breaks a call later, not the import.
    m.from_import("deprecated", {"deprecated"});
    m.from_import("langgraph.types", {"Command"});
    m.from_import("pydantic", {"ValidationError"});
    m.from_import("vesk_agents.a2a.types", {"Artifact", "ArtifactType", "MimeType", "get_mime_type_from_filename"});

    vesk_agents::artifact_helpers::define_artifact_handler(m);
    // Needs the class that the line above defines. Creating the instance runs __init__, which
    // gives it its cache dict; the creators and create_error_response all reach this instance
    // through the name "_default_handler".
    m.set("_default_handler", m.get("ArtifactHandler")());

    py::object str_type = builtins.attr("str");
    py::object any = typing.attr("Any");
    py::object data_type = typing.attr("Union")[py::make_tuple(builtins.attr("bytes"), str_type)];
    py::object optional_str = typing.attr("Optional")[str_type];
    py::object payload_type = builtins.attr("dict")[py::make_tuple(str_type, any)];
    py::object payloads_type = builtins.attr("list")[payload_type];
    py::object optional_metadata = typing.attr("Optional")[payload_type];
    py::object command_type = m.get("Command");
    py::object deprecated = m.get("deprecated");
    // Makes a fresh decorator for each function because the reason differs. The decorated function
    // still works, but calling it emits a deprecation warning with that reason.
    auto deprecated_since = [&](const char* reason) {
        return deprecated(py::arg("version") = "0.5.0", py::arg("reason") = reason);
    };

    // The two deprecated single-artifact creators share one signature but
    // the name and type of the content parameter.
    auto single_artifact_response = [&](const char* name, const char* reason, const char* content,
                                        py::handle content_type, const char* doc) {
        // Both names are bound to the same C++ function, so whether a string is encoded as text or
        // taken as base64 depends on the MIME type and not on which of the two was called.
        m.decorated(deprecated_since(reason), name,
                    {Param("result").ann(str_type), Param(content).ann(content_type),
                     Param("artifact_name").ann(str_type), Param("artifact_description", py::str("")).ann(str_type),
                     Param("mime_type", py::none()).ann(optional_str)},
                    create_artifact_response, doc, payload_type);
    };
    single_artifact_response("create_artifact_response",
                             "Use create_artifact_command(...) which returns a Command update.", "artifact_data",
                             data_type,
                             "Create a standardized artifact response for tools.\n\n"
                             "Args:\n"
                             "    result: The message/result to show to the agent (clean, no file data).\n"
                             "    artifact_data: The binary data or base64 string for the artifact.\n"
                             "    artifact_name: The name for the artifact file.\n"
                             "    artifact_description: The description of the artifact.\n"
                             "    mime_type: The MIME type of the artifact; detected from the file name when None.\n\n"
                             "Returns:\n"
                             "    A dictionary with \"result\" and \"artifacts\".");
    single_artifact_response("create_text_artifact_response",
                             "Use create_artifact_command(...) which handles text and binary.", "artifact_text",
                             str_type,
                             "Create a standardized artifact response for tools.\n\n"
                             "Args:\n"
                             "    result: The message/result to show to the agent (clean, no file data).\n"
                             "    artifact_text: The text content of the artifact.\n"
                             "    artifact_name: The name for the artifact file.\n"
                             "    artifact_description: The description of the artifact.\n"
                             "    mime_type: The MIME type of the artifact; detected from the file name when None.\n\n"
                             "Returns:\n"
                             "    A dictionary with \"result\" and \"artifacts\".");
    m.decorated(deprecated_since("Use create_artifact_command(...) and compose updates instead of dict responses."),
                "create_multiple_artifacts_response",
                {Param("result").ann(str_type), Param("artifacts").ann(payloads_type)},
                create_multiple_artifacts_response,
                "Create a standardized response for multiple artifacts.\n\n"
                "Args:\n"
                "    result: The message/result to show to the agent (clean, no file data).\n"
                "    artifacts: The artifact payloads.\n\n"
                "Returns:\n"
                "    A dictionary with \"result\" and \"artifacts\".",
                payload_type);
    // The parameter order is the index order in create_artifact_command: content is a[1], the MIME
    // type a[4] and the metadata a[5]. Inserting a parameter means shifting those indexes too.
    m.def("create_artifact_command",
          {Param("result").ann(str_type), Param("artifact_data").ann(data_type), Param("artifact_name").ann(str_type),
           Param("artifact_description", py::str("")).ann(str_type), Param("mime_type", py::none()).ann(optional_str),
           Param("metadata_update", py::none()).ann(optional_metadata)},
          create_artifact_command,
          "Create a Command that updates artifacts (and optional metadata).\n\n"
          "Args:\n"
          "    result: The message/result to show to the agent (for ToolMessage content).\n"
          "    artifact_data: The binary data or base64 string for the artifact.\n"
          "    artifact_name: The name for the artifact file.\n"
          "    artifact_description: The description of the artifact.\n"
          "    mime_type: The MIME type of the artifact; detected from the file name when None.\n"
          "    metadata_update: Optional metadata delta to merge into state metadata.\n\n"
          "Returns:\n"
          "    A Command whose update holds \"result\", \"artifacts\" and, when given, \"metadata\".",
          command_type);
    // Reads as Optional[list[Union[Artifact, dict[str, Any]]]], the two item kinds that the loop
    // in create_multiple_artifacts_command accepts.
    py::object artifact_items =
        typing.attr("Optional")[builtins.attr("list")[typing.attr("Union")[py::make_tuple(m.get("Artifact"),
                                                                                           payload_type)]]];
    // Leaving out artifacts passes None, which leads to that function's ValueError.
    m.def("create_multiple_artifacts_command",
          {Param("result").ann(str_type), Param("artifacts", py::none()).ann(artifact_items),
           Param("metadata_update", py::none()).ann(optional_metadata)},
          create_multiple_artifacts_command,
          "Create a Command that updates multiple artifacts (and optional metadata).\n\n"
          "Args:\n"
          "    result: The message/result to show to the agent (for ToolMessage content).\n"
          "    artifacts: Artifact records or complete artifact payload dictionaries.\n"
          "    metadata_update: Optional metadata delta to merge into state metadata.\n\n"
          "Returns:\n"
          "    A Command whose update holds \"result\", \"artifacts\" and, when given, \"metadata\".",
          command_type);
    m.def("create_error_response", {Param("error_message").ann(str_type)}, create_error_response,
          "Create a standardized error response for tools.", str_type);
    m.def("extract_artifacts_from_agent_response", {Param("result").ann(any)}, extract_artifacts_from_agent_response,
          "Extract artifacts from agent response for delegation tools.",
          builtins.attr("tuple")[py::make_tuple(str_type, payloads_type)]);
    // The first two parameters take the pair from extract_artifacts_from_agent_response; the
    // default empty agent_name means no bracketed prefix.
    m.def("create_delegation_response_with_artifacts",
          {Param("result").ann(str_type), Param("artifacts").ann(payloads_type),
           Param("agent_name", py::str("")).ann(str_type)},
          create_delegation_response_with_artifacts,
          "Create a delegation response that includes artifacts only when needed.", command_type);
}

}  // namespace

RT_MODULE("vesk_agents.utils.artifact_helpers", body);
