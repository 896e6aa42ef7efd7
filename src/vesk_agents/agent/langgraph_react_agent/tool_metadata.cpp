// LangGraphReactAgent: the "metadata" a tool call runs with. Five layers,
// lowest first: the agent's settings for every tool, its settings under the
// tool's name, its "tool_configs" entry for the tool, the request's settings
// for every tool, and the request's "tool_configs" entry for the tool. Tool
// names used as "tool_configs" keys are brought into the form of the tools'
// runtime names first. Every call gets dictionaries of its own, so no call's
// configuration changes another's.
#include "groups.hpp"

namespace vesk_agents::agent::langgraph_react_agent {

namespace {

using rt::Args;
using rt::Param;

// The whole map is sanitised on each lookup, while tool_name is used as given, so callers must
// pass the runtime name. With a plain dictionary the result is None when the tool has no entry.
py::object sanitized_entry(py::handle self, py::handle tools_map, py::handle tool_name) {
    py::object sanitized = self.attr("_sanitize_tool_names_map")(tools_map);
    return sanitized.attr("get")(tool_name);
}

// Writes three layers into the caller's dictionary, weakest first, so a later update overwrites an
// earlier one key by key. With agent settings {"limit": 5, "search": {"limit": 9}}, the tool
// "search" ends with limit 9 and a tool without an entry of its own with 5.
py::object apply_agent_defaults(Args& a) {
    py::object self = a[0], effective = a[1], tool_name = a[2];
    py::object tool_configs = self.attr("tool_configs"_n);
    if (!PyDict_Check(tool_configs.ptr())) return py::none();
    py::object configs_key = a.global("TOOL_CONFIGS_KEY");
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(tool_configs)) {
        // A dictionary value counts as settings filed under a tool's name, so it is not spread to
        // every tool; only other values act as general defaults.
        if (base_langgraph_agent::equals(key, configs_key) || PyDict_Check(value.ptr())) continue;
        effective[key] = value;
    }
    // Top-level keys are matched as written.
    py::object own = tool_configs.attr("get")(tool_name);
    if (PyDict_Check(own.ptr())) effective.attr("update")(own);
    py::object nested = tool_configs.attr("get")(configs_key);
    if (PyDict_Check(nested.ptr())) {
        py::object entry = sanitized_entry(self, nested, tool_name);
        if (PyDict_Check(entry.ptr())) effective.attr("update")(entry);
    }
    return py::none();
}

// The type check must come first, since PyDict_GET_SIZE may only be applied to a dictionary. None
// and mappings of other types count as empty.
bool non_empty_dict(py::handle value) { return PyDict_Check(value.ptr()) && PyDict_GET_SIZE(value.ptr()) > 0; }

py::object apply_global_metadata(Args& a) {
    py::object effective = a[1], metadata = a[2];
    if (!non_empty_dict(metadata)) return py::none();
    py::object configs_key = a.global("TOOL_CONFIGS_KEY");
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(metadata)) {
        // Unlike the agent's defaults, dictionary values pass through here to every tool; only the
        // per-tool section is held back.
        if (!base_langgraph_agent::equals(key, configs_key)) effective[key] = value;
    }
    return py::none();
}

py::object apply_per_tool_metadata(Args& a) {
    py::object self = a[0], effective = a[1], tool_name = a[2], metadata = a[3];
    if (!non_empty_dict(metadata)) return py::none();
    py::object per_tool = metadata.attr("get")(a.global("TOOL_CONFIGS_KEY"), py::dict());
    if (!PyDict_Check(per_tool.ptr())) return py::none();
    py::object entry = sanitized_entry(self, per_tool, tool_name);
    // The update is shallow: a nested dictionary in the entry replaces the earlier value under its
    // key as a whole.
    if (PyDict_Check(entry.ptr())) effective.attr("update")(entry);
    return py::none();
}

// The three steps fill one shared dictionary, and their order is the precedence. A request-wide
// value therefore beats even the agent's entry for this tool: agent entry 5, request-wide 7 gives
// 7, and a request entry of 9 for the tool gives 9.
py::object resolve_tool_metadata(Args& a) {
    py::object self = a[0], tool_name = a[1], metadata = a[2];
    py::dict effective;
    rt::call_method(self, "_apply_agent_defaults"_n, effective, tool_name);
    rt::call_method(self, "_apply_global_metadata"_n, effective, metadata);
    rt::call_method(self, "_apply_per_tool_metadata"_n, effective, tool_name, metadata);
    return effective;
}

// Nothing is cached: a change of the keys or the rule shows at the next call.
py::object sanitize_tool_names_map(Args& a) {
    py::object self = a[0], tools_map = a[1];
    py::object sanitize = self.attr("name_preprocessor").attr("sanitize_tool_name");
    py::dict sanitized;
    // The exact check sends dictionary subclasses through items() below, because they may override
    // it and direct iteration would bypass that.
    if (PyDict_CheckExact(tools_map.ptr())) {
        // When two keys sanitise to the same name, the later one's value wins.
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(tools_map)) sanitized[sanitize(key)] = value;
        return sanitized;
    }
    // Any other mapping through its items(), as `for key, value in
    // tools_map.items()` reads it.
    for (py::handle item : tools_map.attr("items")()) {
        std::vector<py::object> kv = rt::unpack(item, 2);
        sanitized[sanitize(kv[0])] = kv[1];
    }
    return sanitized;
}

py::object create_tool_config(Args& a) {
    py::object self = a[0], base_config = a[1], state = a[2], tool_name = a[3];
    py::dict tool_config;
    // The copy keeps the caller's top level unchanged, but nested values are still shared with
    // base_config. A failed update has set a Python error, which has to be thrown here.
    if (non_empty_dict(base_config) && PyDict_Update(tool_config.ptr(), base_config.ptr()) < 0) {
        throw py::error_already_set();
    }
    py::object request_metadata = state.attr("get"_n)("metadata"_n);

    py::dict effective;
    if (truthy(tool_name)) {
        effective = rt::call_method(self, "_resolve_tool_metadata"_n, tool_name, request_metadata);
    } else if (PyDict_Check(request_metadata.ptr())) {
        effective.attr("update")(request_metadata);
    }
    // With nothing to add, the configuration keeps whatever metadata entry it copied from
    // base_config.
    if (!truthy(effective)) return tool_config;

    // Merged in a new dictionary because base_metadata still belongs to base_config. Base {"a": 1,
    // "limit": 3} with effective {"limit": 9} gives {"a": 1, "limit": 9}, and the base keeps its
    // 3. A base value that is not a dictionary is replaced.
    py::dict metadata;
    py::object base_metadata = tool_config.attr("get")("metadata");
    if (PyDict_Check(base_metadata.ptr())) metadata.attr("update")(base_metadata);
    metadata.attr("update")(effective);
    tool_config["metadata"] = metadata;
    // Keys only: the values can hold credentials.
    a.global("logger").attr("debug")("Agent '%s': Passing metadata to tool '%s': %s", self.attr("name"), tool_name,
                                     new_list(effective));
    return tool_config;
}

}  // namespace

// The parameter order fixes the a[0], a[1] indices read above, and the method names are the ones
// looked up through self, so either must change together with its users.
void define_tool_metadata(rt::ClassBuilder& c) {
    Types t = types(c);
    py::object opt_str = t.Optional[t.str];
    c.def("_resolve_tool_metadata",
          {Param("self"), Param("tool_name").ann(t.str), Param("metadata").ann(t.opt_dict_str_any)},
          resolve_tool_metadata,
          "Resolve the effective metadata of one tool from the agent's tool configurations and the request\n"
          "metadata.",
          t.dict_str_any);
    c.def("_apply_agent_defaults",
          {Param("self"), Param("effective_metadata").ann(t.dict_str_any), Param("tool_name").ann(t.str)},
          apply_agent_defaults, "Apply the agent-level default configurations.", py::none());
    c.def("_apply_global_metadata",
          {Param("self"), Param("effective_metadata").ann(t.dict_str_any), Param("metadata").ann(t.opt_dict_str_any)},
          apply_global_metadata, "Apply the request-level metadata for every tool.", py::none());
    c.def("_apply_per_tool_metadata",
          {Param("self"), Param("effective_metadata").ann(t.dict_str_any), Param("tool_name").ann(t.str),
           Param("metadata").ann(t.opt_dict_str_any)},
          apply_per_tool_metadata, "Apply the request-level metadata for this tool.", py::none());
    c.def("_sanitize_tool_names_map", {Param("self"), Param("tools_map").ann(t.dict_str_any)},
          sanitize_tool_names_map, "Return the mapping with its tool-name keys sanitised for the model provider.",
          t.dict_str_any);
    // The single tool call passes base_config, state and tool_name by keyword, so these names are
    // part of the contract. Leaving out tool_name selects the branch that skips the layers.
    c.def("_create_tool_config",
          {Param("self"), Param("base_config").ann(t.opt_dict_str_any), Param("state").ann(t.dict_str_any),
           Param("tool_name", py::none()).ann(opt_str)},
          create_tool_config, "Create the tool configuration with the tool's resolved metadata.", t.dict_str_any);
}

}  // namespace vesk_agents::agent::langgraph_react_agent
