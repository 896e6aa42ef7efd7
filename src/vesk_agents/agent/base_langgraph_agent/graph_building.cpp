// BaseLangGraphAgent: the tool lists, the building and compiling of the graph
// from `resolved_tools`, and the operations that change the tool set. Every
// change ends in a rebuild, so the compiled graph belongs to the current
// tools.
#include <unordered_map>

#include "groups.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

namespace {

using rt::Args;
using rt::Param;

// The text arrives ready-made and without further arguments, so Python's standard logging does no
// formatting and a "%" in a tool's name stays as it is.
void log(const Args& a, const char* level, py::handle message) { a.global("logger").attr(level)(message); }

// The BaseTool entries of `tools`, in order, each passed once through
// configuration injection; other entries stay in `tools` but are skipped.
py::object resolve_and_validate_tools(Args& a) {
    py::object self = a[0];
    py::object base_tool = a.global("BaseTool");
    py::list result;
    for (py::handle entry : self.attr("tools")) {
        if (is_instance(entry, base_tool)) {
            // The tool is prepared in place and the same object goes into the result. Order and
            // duplicates are kept: [A, "x", B, A] gives [A, B, A] and one warning.
            self.attr("_configure_injected_tool")(entry);
            result.append(entry);
        } else {
            log(a, "warning", agent_text(self, "Tool ", entry, " is not a LangChain BaseTool, skipping"));
        }
    }
    log(a, "info", agent_text(self, "Resolved ", py::len(result), " regular tools for LangGraph"));
    return result;
}

// Renames the tools in place, so every list holding a tool sees its new name.
// Two tools that end up with one name both stay; the model can reach only one
// of them, which deserves a warning naming both.
py::object sanitize_tool_names(Args& a) {
    py::object self = a[0];
    py::object preprocessor = self.attr("name_preprocessor");
    py::dict first_by_name;  // sanitised name -> name of the first tool given it
    for (py::handle tool : self.attr("resolved_tools")) {
        // The name is read before it is replaced, so that the warning can show what the tool was
        // called. On a later rebuild a kept tool arrives with its already sanitised name and goes
        // through the rule again.
        py::object original = tool.attr("name");
        py::object sanitized = preprocessor.attr("sanitize_tool_name")(original);
        tool.attr("name") = sanitized;
        // The result is borrowed, and null means either not found or a failed lookup, which is why
        // the other branch checks for a pending error. If "a b" and "a-b" both become "a_b", the
        // second finds "a b" here. The first entry is never overwritten, so a third such tool is
        // reported against the first as well.
        PyObject* earlier = PyDict_GetItemWithError(first_by_name.ptr(), sanitized.ptr());
        if (earlier) {
            log(a, "warning",
                agent_text(self, "Tools '", py::handle(earlier), "' and '", original, "' both have the name '",
                           sanitized, "' for the model; only one of them can be called"));
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            first_by_name[sanitized] = original;
        }
    }
    return py::none();
}

// Returns the compiled graph without storing it. Callers assign it to _compiled_graph themselves,
// so a failed build leaves the graph they had.
py::object build_and_compile_graph(Args& a) {
    py::object self = a[0];
    // Outside the guard: a failing name rule reaches the caller unchanged.
    self.attr("_sanitize_tool_names")();
    try {
        py::object state_schema = self.attr("state_schema");
        // Without a schema of its own, the agent's state is DefaultAgentState.
        py::object builder =
            a.global("StateGraph")(state_schema.is_none() ? a.global("DefaultAgentState") : state_schema);
        // The subclass both fills the builder and compiles it; what it returns is passed on
        // unchecked.
        py::object compiled = self.attr("define_graph")(builder);
        log(a, "info",
            agent_text(self, "Successfully compiled LangGraph with ", py::len(self.attr("resolved_tools")),
                       " total tools"));
        return compiled;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        log(a, "error", agent_text(self, "Failed to build LangGraph: ", e.value()));
        // The caller sees a RuntimeError with the agent's name, and the original error is attached
        // to it.
        raise_text_from(PyExc_RuntimeError,
                        cat("Failed to build LangGraph for agent '", self.attr("name"), "': ", e.value()), e);
    }
}

// Starts afresh from a copy of the regular tools and appends the other kinds in a fixed order: 2
// regular, 1 A2A, 3 delegation and 4 MCP tools give 10. Earlier contents are discarded, so
// repeated rebuilds do not pile up duplicates.
py::object rebuild_resolved_tools(Args& a) {
    py::object self = a[0];
    py::list resolved = new_list(self.attr("regular_tools"));
    // Stored before it is filled, and the extensions below work on this same list. An error from a
    // manager leaves the agent with the tools gathered so far.
    self.attr("resolved_tools") = resolved;
    struct Source {
        const char* manager;
        const char* label;
    };
    for (const Source& source : {Source{"a2a_tool_manager", " A2A tools"},
                                 Source{"delegation_tool_manager", " delegation tools"}}) {
        py::object manager = attr_or_none(self, source.manager);
        // An agent without one of the managers, or with None in its place, is simply built without
        // those tools.
        if (manager.is_none()) continue;
        py::object tools = manager.attr("get_tools")();
        resolved.attr("extend")(tools);
        log(a, "info", agent_text(self, "Added ", py::len(tools), source.label));
    }
    py::object mcp_tools = self.attr("mcp_tools");
    if (truthy(mcp_tools)) {
        resolved.attr("extend")(mcp_tools);
        log(a, "info", agent_text(self, "Added ", py::len(mcp_tools), " MCP tools"));
    }
    log(a, "info", agent_text(self, "Rebuilt resolved tools: ", py::len(resolved), " total tools"));
    return py::none();
}

py::object rebuild_graph(Args& a) {
    py::object self = a[0];
    try {
        self.attr("_rebuild_resolved_tools")();
        // The tool list must be rebuilt first, as the build reads it. The assignment happens after
        // a successful build, so on failure the previous graph stays in place although
        // resolved_tools may already be new.
        self.attr("_compiled_graph") = self.attr("_build_and_compile_graph")();
        log(a, "info", agent_text(self, "Successfully rebuilt graph"));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        log(a, "error", agent_text(self, "Failed to rebuild graph: ", e.value()));
        // A build failure arrives here already wrapped, so its message appears inside this one:
        // "Failed to rebuild graph ...: Failed to build LangGraph ...".
        raise_text_from(PyExc_RuntimeError,
                        cat("Failed to rebuild graph for agent '", self.attr("name"), "': ", e.value()), e);
    }
    return py::none();
}

py::object update_regular_tools(Args& a) {
    py::object self = a[0], new_tools = a[1], rebuild = a[2];
    log(a, "info",
        agent_text(self, "Updating regular tools from ", py::len(self.attr("tools")), " to ", py::len(new_tools)));
    // Has to come before the resolution below, which reads self.tools. The agent keeps a list of
    // its own, so later changes to the caller's list do not reach it.
    self.attr("tools") = new_list(new_tools);
    // Counts the resolved tools, not the given ones. With 3 entries of which one is not a
    // BaseTool, the first log line speaks of 3 and this count is 2.
    std::size_t old_count = py::len(self.attr("regular_tools"));
    self.attr("regular_tools") = self.attr("_resolve_and_validate_tools")();
    log(a, "info",
        agent_text(self, "Regular tools changed from ", old_count, " to ", py::len(self.attr("regular_tools"))));
    self.attr("_rebuild_resolved_tools")();
    // None, the default, means rebuild; a false value that was actually given skips it. The
    // resolved tools are then already new, but the compiled graph is still the earlier one and the
    // new tools' names are not sanitised, since that happens in the build.
    if (!rebuild.is_none() && !truthy(rebuild)) return py::none();
    try {
        log(a, "info", agent_text(self, "Rebuilding graph with updated tools"));
        self.attr("_compiled_graph") = self.attr("_build_and_compile_graph")();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        log(a, "error", agent_text(self, "Failed to rebuild graph after tool update: ", e.value()));
        // Rethrown as it came, without the second wrapping that _rebuild_graph adds.
        throw;
    }
    return py::none();
}

// A registration replaces the manager's earlier one of the same kind; an
// empty list changes nothing.
py::object register_with(Args& a, const char* manager, const char* nothing, const char* registered) {
    py::object self = a[0], resources = a[1];
    if (resources.is_none() || !truthy(resources)) {
        log(a, "info", agent_text(self, nothing));
        return py::none();
    }
    // The manager must hold the resources before the rebuild, which collects them through its
    // get_tools. A failing rebuild raises to the caller and does not withdraw the registration.
    self.attr(manager).attr("register_resources")(resources);
    log(a, "info", agent_text(self, "Registered ", py::len(resources), registered));
    self.attr("_rebuild_graph")();
    return py::none();
}

py::object register_a2a_agents(Args& a) {
    return register_with(a, "a2a_tool_manager", "No A2A agents to register", " A2A agents as tools");
}

py::object register_delegation_agents(Args& a) {
    return register_with(a, "delegation_tool_manager", "No delegation agents to register",
                         " delegation agents as streaming tools");
}

}  // namespace

void define_tool_resolution(rt::ClassBuilder& c) {
    py::object tools_t = rt::type(PyList_Type)[c.globals()["BaseTool"]];
    c.def("_resolve_and_validate_tools", {Param("self")}, resolve_and_validate_tools,
          "Return the LangChain BaseTool entries of the agent's tools, prepared for configuration injection.",
          tools_t);
}

// The operations call one another through attributes of self and not as C++ functions, so a
// subclass that overrides one of these methods changes what the others use.
void define_graph_building(rt::ClassBuilder& c) {
    c.def("_sanitize_tool_names", {Param("self")}, sanitize_tool_names,
          "Give every resolved tool the name its model provider accepts, in place.", py::none());
    c.def("_build_and_compile_graph", {Param("self")}, build_and_compile_graph,
          "Sanitise the tool names, make the graph builder over the agent's state and let the subclass define\n"
          "and compile the graph.",
          c.globals()["CompiledStateGraph"]);
}

void define_registration(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Optional = g["Optional"];
    py::handle list_t = rt::type(PyList_Type);
    c.def("register_a2a_agents", {Param("self"), Param("agent_cards").ann(list_t[g["AgentCard"]])},
          register_a2a_agents, "Make the remote agents of the cards tools of this agent and rebuild the graph.",
          py::none());
    c.def("register_delegation_agents", {Param("self"), Param("agents").ann(list_t[g["BaseAgent"]])},
          register_delegation_agents, "Make the sub-agents delegation tools of this agent and rebuild the graph.",
          py::none());
    // The None default of rebuild_graph is told apart from false in update_regular_tools, so
    // changing it to false here would stop the recompiling for callers who leave it out.
    c.def("update_regular_tools",
          {Param("self"), Param("new_tools").ann(list_t[g["BaseTool"]]),
           Param("rebuild_graph", py::none()).ann(Optional[rt::type(PyBool_Type)])},
          update_regular_tools,
          "Replace the regular tools and rebuild the resolved tools; recompile unless rebuild_graph is false.",
          py::none());
    c.def("_rebuild_resolved_tools", {Param("self")}, rebuild_resolved_tools,
          "Put the resolved tools together again: regular, A2A, delegation, then MCP tools.", py::none());
    c.def("_rebuild_graph", {Param("self")}, rebuild_graph,
          "Rebuild the resolved tools and compile the graph again.", py::none());
}

}  // namespace vesk_agents::agent::base_langgraph_agent
