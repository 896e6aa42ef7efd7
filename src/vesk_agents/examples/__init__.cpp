// The package of the example programs; each program is a submodule run with
// `python -m vesk_agents.examples.<name>`.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) { m.set("__doc__", py::str("Example programs of vesk_agents.")); }

}  // namespace

RT_PACKAGE("vesk_agents.examples", body);
