// Generic constants of the package.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    // The directory of this module's own file, as an absolute path.
    py::object os_path = rt::import("os.path");
    m.set("BASE_DIR", os_path.attr("dirname")(os_path.attr("abspath")(m.get("__file__"))));
    m.set("DEFAULT_AGENT_TIMEOUT", py::int_(120));
    m.set("LAST_N_CHATS", py::int_(10));
    m.set("MAX_MEMORY_TOKENS", py::int_(32000));
    m.set("TEXT_PREVIEW_LENGTH", py::int_(50));
}

}  // namespace

RT_MODULE("vesk_agents.constants", body);
