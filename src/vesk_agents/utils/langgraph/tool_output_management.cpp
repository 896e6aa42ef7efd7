// Storage of tool outputs per conversation thread: a ReAct agent stores the
// results of tools marked for storage, shows the model a summary of what is
// stored, and lets later tool calls name a stored output as
// $tool_output.<call_id>.
//
// The parts live in tool_output_management/, one file each.
#include "tool_output_management/groups.hpp"

namespace {

namespace part = vesk_agents::utils::langgraph::tool_output_management;

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Thread-scoped storage of tool outputs, their summary and the references to them."));

    // What the operations use, as module globals looked up at call time (so
    // that a test can hold the clock still by patching `datetime`).
    m.set("dataclasses", rt::import("dataclasses"));
    m.set("json", rt::import("json"));
    m.set("operator", rt::import("operator"));
    m.set("re", rt::import("re"));
    m.set("sys", rt::import("sys"));
    m.set("threading", rt::import("threading"));
    m.set("typing", rt::import("typing"));
    m.from_import("datetime", {"datetime", "timedelta"});
    m.from_import("vesk_agents.storage.providers.base", {"BaseStorageProvider", "StorageError"});
    m.from_import("vesk_agents.storage.providers.memory", {"InMemoryStorageProvider"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});

    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.module_name()));

    m.set("STRING_TRUNCATION_LENGTH", py::int_(100));
    m.set("MAX_TOOL_ARGS_DISPLAY", py::int_(5));
    m.set("DATA_PREVIEW_TRUNCATION_LENGTH", py::int_(150));
    m.set("TOOL_OUTPUT_REFERENCE_PREFIX", py::str("$tool_output."));

    part::define_reference_error(m);
    part::define_records(m);

    rt::ClassBuilder c = m.cls("ToolOutputManager", py::tuple(), py::dict(),
                               "Thread-scoped store of tool outputs: metadata in memory, values in a storage "
                               "provider, with a count limit, eviction of the oldest output and expiry by age.");
    part::define_store(c);
    part::define_summary(c);
    part::define_upkeep(c);
    part::define_size(c);
    part::define_clearing(c);
    c.finish();

    part::define_resolver(m);
}

}  // namespace

RT_MODULE("vesk_agents.utils.langgraph.tool_output_management", body);
