// The package of the A2A server executors, one per agent kind. Loading it
// loads both executor modules and, through them, the executor base.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.set("__doc__", py::str("A2A server executors that serve agents to A2A clients."));
    m.set("GoogleADKExecutor", rt::import_from("vesk_agents.a2a.server.google_adk_executor", "GoogleADKExecutor"));
    m.set("LangGraphA2AExecutor",
          rt::import_from("vesk_agents.a2a.server.langgraph_executor", "LangGraphA2AExecutor"));
    py::list all;
    all.append(py::str("LangGraphA2AExecutor"));
    all.append(py::str("GoogleADKExecutor"));
    m.set("__all__", all);
}

}  // namespace

RT_PACKAGE("vesk_agents.a2a.server", body);
