// BaseLangGraphAgent: per-tool configuration. A tool that declares a
// configuration schema is equipped with the configuration operations when the
// agent accepts it, and then holds the agent's default configuration for it.
// Every step is best effort: a failure is a warning and the tool stays.
#include "groups.hpp"
#include "vesk_agents/tools/config_error_text.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

namespace {

using rt::Args;
using rt::Param;

py::object configure_injected_tool(Args& a) {
    py::object self = a[0], tool = a[1];
    if (truthy(self.attr("_should_auto_inject_config")(tool))) {
        self.attr("_auto_inject_config_capabilities")(tool);
        self.attr("_apply_agent_config_to_tool")(tool);
        return py::none();
    }
    // A tool equipped before (by another agent, or by this one earlier) keeps
    // the default it holds; say so when this agent has one it does not apply.
    if (has_attr(tool, a.global("CONFIG_SCHEMA_ATTR"))) {
        py::object name = tool.attr("name");
        if (!self.attr("_get_agent_config_for_tool")(name).is_none()) {
            a.global("logger").attr("warning")(
                agent_text(self, "Tool '", name,
                           "' was configured before; this agent's default configuration for it is not applied"));
        }
    }
    return py::none();
}

// Only a missing attribute counts as absent: any other error of a probe
// reaches the caller.
py::object should_auto_inject_config(Args& a) {
    py::object tool = a[1];
    py::object schema_attr = a.global("TOOL_CONFIG_SCHEMA_ATTR");
    if (!has_attr(tool, schema_attr)) return py::bool_(false);
    if (py::getattr(tool, schema_attr).is_none()) return py::bool_(false);
    return py::bool_(!has_attr(tool, a.global("CONFIG_SCHEMA_ATTR")));
}

py::object auto_inject_config_capabilities(Args& a) {
    py::object self = a[0], tool = a[1];
    try {
        py::object schema = py::getattr(tool, a.global("TOOL_CONFIG_SCHEMA_ATTR"));
        a.global("inject_config_methods_into_tool")(tool, schema);
        a.global("logger").attr("info")(
            agent_text(self, "Auto-injected config capabilities into tool '", tool.attr("name"), "'"));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        a.global("logger").attr("warning")(
            agent_text(self, "Failed to auto-inject config into tool '", tool.attr("name"), "': ", e.value()));
    }
    return py::none();
}

// Configuration values never reach the log: a rejected default is reported
// by the locations and types of its validation errors.
py::object apply_agent_config_to_tool(Args& a) {
    py::object self = a[0], tool = a[1];
    py::object config = self.attr("_get_agent_config_for_tool")(tool.attr("name"));
    if (config.is_none()) return py::none();
    try {
        tool.attr("set_tool_config")(config);
        a.global("logger").attr("info")(
            agent_text(self, "Configured tool '", tool.attr("name"), "' with agent defaults"));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        a.global("logger").attr("warning")(
            agent_text(self, "Failed to configure tool '", tool.attr("name"), "': ",
                       vesk_agents::tools::config_error_text(e)));
    }
    return py::none();
}

py::object get_agent_config_for_tool(Args& a) {
    py::object tool_configs = a[0].attr("tool_configs");
    if (!PyDict_Check(tool_configs.ptr())) return py::none();
    return tool_configs.attr("get")(a[1]);
}

}  // namespace

void define_tool_config(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Any = g["Any"];
    py::object BaseTool = g["BaseTool"];
    py::handle str_t = rt::type(PyUnicode_Type);
    c.def("_configure_injected_tool", {Param("self"), Param("tool").ann(BaseTool)}, configure_injected_tool,
          "Equip a configurable tool with the configuration operations and give it the agent's default.",
          py::none());
    c.def("_should_auto_inject_config", {Param("self"), Param("tool").ann(BaseTool)}, should_auto_inject_config,
          "Return whether the tool declares a configuration schema and has not been equipped yet.",
          rt::type(PyBool_Type));
    c.def("_auto_inject_config_capabilities", {Param("self"), Param("tool").ann(BaseTool)},
          auto_inject_config_capabilities, "Equip the tool with the configuration operations of its schema.",
          py::none());
    c.def("_apply_agent_config_to_tool", {Param("self"), Param("tool").ann(BaseTool)}, apply_agent_config_to_tool,
          "Store the agent's default configuration for the tool on the tool.", py::none());
    c.def("_get_agent_config_for_tool", {Param("self"), Param("tool_name").ann(str_t)}, get_agent_config_for_tool,
          "Return the agent's default configuration stored under the tool's name, or None.",
          g["Optional"][rt::type(PyDict_Type)[py::make_tuple(str_t, Any)]]);
}

}  // namespace vesk_agents::agent::base_langgraph_agent
