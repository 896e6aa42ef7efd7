// The utility package: the most used logging, artifact and reference helpers,
// taken from their modules so callers can import them from the package.
// Loading any module under vesk_agents.utils runs this body first, so those
// three modules are always loaded with it, in this order.
#include "runtime/runtime.hpp"

namespace {

void import_names(rt::Scope& m, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) m.set(name, rt::import_from(module, name));
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Utilities of vesk_agents: logging, artifacts, references, metadata and more."));
    import_names(m, "vesk_agents.utils.artifact_helpers",
                 {"create_artifact_command", "create_artifact_response", "create_error_response",
                  "create_multiple_artifacts_command", "create_text_artifact_response"});
    import_names(m, "vesk_agents.utils.logger_manager", {"LoggerManager"});
    import_names(m, "vesk_agents.utils.reference_helper",
                 {"add_references_chunks", "serialize_references_for_metadata", "validate_references"});

    py::list all;
    for (const char* name : {"LoggerManager", "create_artifact_response", "create_error_response",
                             "create_artifact_command", "create_multiple_artifacts_command",
                             "create_text_artifact_response", "validate_references",
                             "serialize_references_for_metadata", "add_references_chunks"})
        all.append(py::str(name));
    m.set("__all__", all);
}

}  // namespace

RT_PACKAGE("vesk_agents.utils", body);
