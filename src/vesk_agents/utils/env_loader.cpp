// Loads a local .env file into the process environment, for example programs
// and applications; no library module calls it.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

py::object load_local_env(Args& a) {
    py::object override_ = a[0];
    try {
        // Imported on each call, so a missing python-dotenv is one more
        // failure to report rather than an import error of this module.
        py::object find_dotenv = rt::import_from("dotenv", "find_dotenv");
        py::object load_dotenv = rt::import_from("dotenv", "load_dotenv");
        py::object path = find_dotenv(py::arg("usecwd") = true);
        // No file found: nothing to load and nothing loaded to report.
        if (!rt::truthy(path)) return py::none();
        load_dotenv(path, py::arg("override") = override_);
        a.global("logger").attr("debug")("Successfully loaded .env from %s", path);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        a.global("logger").attr("warning")("Could not load .env file: %s", e.value());
    }
    return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Utility to load local .env for examples and apps."));
    py::object logging = rt::import("logging");
    m.set("logging", logging);
    m.set("logger", logging.attr("getLogger")(py::str(m.module_name())));
    m.def("load_local_env", {Param("override", true).ann(rt::type(PyBool_Type))}, load_local_env,
          "Load .env from the current working directory or its parents.\n\n"
          "Args:\n"
          "    override: Whether to override existing environment variables.",
          py::none());
}

}  // namespace

RT_MODULE("vesk_agents.utils.env_loader", body);
