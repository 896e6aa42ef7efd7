// Names of the optional memory operations and the defaults of memory settings.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    // Callers look for these operations on a memory by name before they use them.
    rt::ClassBuilder method = m.cls("MemoryMethod", py::tuple(), py::dict(),
                                    "Names of the optional operations a memory adapter may offer.");
    method.set("SEARCH", py::str("search"));
    method.set("SAVE_INTERACTION", py::str("save_interaction"));
    method.set("FORMAT_HITS", py::str("format_hits"));
    method.finish();

    rt::ClassBuilder defaults = m.cls("MemoryDefaults", py::tuple(), py::dict(), "Default values of memory settings.");
    defaults.set("MAX_ITEMS", py::int_(8));
    defaults.set("RETRIEVAL_LIMIT", py::int_(5));
    defaults.set("MAX_CHARS", py::int_(1500));
    defaults.set("LOG_PREVIEW_LENGTH", py::int_(100));
    defaults.set("AGENT_ID_PREFIX", py::str("agent-"));
    defaults.set("MEMORY_TAG_OPEN", py::str("<RELEVANT_MEMORY>"));
    defaults.set("MEMORY_TAG_CLOSE", py::str("</RELEVANT_MEMORY>"));
    defaults.set("DEFAULT_USER_ID", py::str("default"));
    defaults.finish();
}

}  // namespace

RT_MODULE("vesk_agents.memory.constants", body);
