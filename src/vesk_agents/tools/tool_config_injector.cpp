// Per-tool configuration: the names of the attributes by which a tool asks
// for a configuration and by which an equipped tool is recognised.
//
// Equipping a tool with the configuration operations is not available yet:
// inject_config_methods_into_tool raises NotImplementedError, which graph
// agents report as a warning and then keep the tool without configuration.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

void body(rt::Scope& m) {
    m.set("CONFIG_SCHEMA_ATTR", py::str("_config_schema"));
    m.set("CONFIG_ATTR", py::str("_config"));
    m.set("TOOL_CONFIG_SCHEMA_ATTR", py::str("tool_config_schema"));
    m.set("TOOL_CONFIGS_KEY", py::str("tool_configs"));
    m.def("inject_config_methods_into_tool", {Param("tool"), Param("config_schema")},
          +[](Args&) -> py::object {
              rt::raise(PyExc_NotImplementedError,
                        "inject_config_methods_into_tool: equipping tools with configuration operations is not "
                        "available yet");
          },
          "Equip one tool object with the configuration operations of its schema.", py::none());
    py::list all;
    for (const char* name :
         {"inject_config_methods_into_tool", "CONFIG_SCHEMA_ATTR", "CONFIG_ATTR", "TOOL_CONFIG_SCHEMA_ATTR",
          "TOOL_CONFIGS_KEY"}) {
        all.append(py::str(name));
    }
    m.set("__all__", all);
}

}  // namespace

RT_MODULE("vesk_agents.tools.tool_config_injector", body);
