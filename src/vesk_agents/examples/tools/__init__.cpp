// The package of the example tools. Its public aliases come with the tool
// modules they name.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) { m.set("__doc__", py::str("Tools for the examples.")); }

}  // namespace

RT_PACKAGE("vesk_agents.examples.tools", body);
