// The tools package: its one export is the mapping of connector-platform
// tools per app. Loading it loads the connector SDK and the platform settings
// (read from the environment now); the platform is not contacted.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.from_import("vesk_agents.tools.zuvo_tools", {"ZUVO_AUTOMATED_TOOLS"});
    m.set_all({"ZUVO_AUTOMATED_TOOLS"});
}

}  // namespace

RT_PACKAGE("vesk_agents.tools", body);
