// The package of the multi-action agent executor. It exports nothing itself:
// callers import the classes from `agent_executor` and `base`.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Executors that run agents in a plan-act loop."));
}

}  // namespace

RT_PACKAGE("vesk_agents.executor", body);
