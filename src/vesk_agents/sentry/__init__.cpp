// The package of the telemetry set-up of served applications; loading it
// runs the set-up module's import-time steps (.env, settings).
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.set("setup_telemetry", rt::import_from("vesk_agents.sentry.sentry", "setup_telemetry"));
    py::list all;
    all.append(py::str("setup_telemetry"));
    m.set("__all__", all);
}

}  // namespace

RT_PACKAGE("vesk_agents.sentry", body);
