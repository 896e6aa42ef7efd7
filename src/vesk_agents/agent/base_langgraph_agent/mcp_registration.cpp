// BaseLangGraphAgent: MCP servers. Adding servers records them and rebuilds
// the graph; their tools are fetched before every run, and a fetched tool
// whose provider-valid name is already taken is skipped.
#include "groups.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

namespace {

using rt::Args;
using rt::Param;

py::object add_mcp_server(Args& a) {
    py::object self = a[0], mcp_config = a[1];
    a.super_().attr("add_mcp_server")(mcp_config);
    // The new servers' tools join at the next run; the graph is rebuilt now.
    self.attr("_rebuild_graph")();
    return py::none();
}

rt::Coro register_mcp_tools(Args a) {
    py::object self = a[0], client = a[1];
    py::object mcp_config = self.attr("mcp_config");
    if (mcp_config.is_none() || !truthy(mcp_config)) co_return py::none();
    // Outside the guard: a client that cannot be made reaches the caller as it is.
    if (client.is_none()) client = a.global("LangchainMCPClient")(mcp_config);
    py::object logger = a.global("logger");

    try {
        logger.attr("info")(agent_text(self, "Registering MCP tools."));
        py::object fetched = co_await client.attr("get_tools")();
        if (!truthy(fetched)) {
            logger.attr("warning")("No tools retrieved from MCP server. No changes made to agent tools.");
            co_return py::none();
        }
        logger.attr("info")(agent_text(self, "Retrieved ", py::len(fetched), " tools from MCP server."));

        // From here to the end of the rebuild nothing suspends, so two
        // registrations on one loop never interleave their clash tests.
        py::object sanitize = self.attr("name_preprocessor").attr("sanitize_tool_name");
        py::set taken;
        for (py::handle tool : self.attr("resolved_tools")) taken.add(sanitize(tool.attr("name")));
        py::list new_tools;
        for (py::handle tool : fetched) {
            py::object name = tool.attr("name");
            py::object sanitized = sanitize(name);
            if (taken.contains(sanitized)) {
                logger.attr("warning")(
                    agent_text(self, "MCP tool '", name, "' conflicts with an existing tool. Skipping."));
                continue;
            }
            new_tools.append(tool);
            taken.add(sanitized);
        }
        if (py::len(new_tools) > 0) {
            self.attr("mcp_tools").attr("extend")(new_tools);
            logger.attr("info")(
                agent_text(self, "Added ", py::len(new_tools), " new MCP tools to MCP collection."));
            self.attr("_rebuild_graph")();
        } else {
            logger.attr("info")(agent_text(self,
                                           "No new MCP tools were added (due to conflicts or empty initial list). "
                                           "Graph not rebuilt via MCP registration."));
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        if (e.matches(PyExc_ValueError)) {
            logger.attr("error")(agent_text(self, "Value error during MCP tool registration: ", e.value()));
            throw;
        }
        logger.attr("error")(agent_text(self, "Failed to register MCP tools: ", e.value()),
                             py::arg("exc_info") = true);
        raise_text_from(PyExc_RuntimeError, cat("Failed to register MCP tools: ", e.value()), e);
    }
    co_return py::none();
}

}  // namespace

// The client's annotation is a string: the client class is a lazy export of
// the module, so naming it here would load the MCP SDK with the agent classes.
void define_mcp_registration(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Any = g["Any"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    c.def("add_mcp_server",
          {Param("self"), Param("mcp_config").ann(rt::type(PyDict_Type)[py::make_tuple(str_t, dict_str_any)])},
          add_mcp_server,
          "Add MCP servers to the agent and rebuild the graph; their tools are loaded before the next run.",
          py::none());
    c.def("_register_mcp_tools",
          {Param("self"), Param("client", py::none()).ann(py::str("Optional[LangchainMCPClient]"))},
          register_mcp_tools,
          "Fetch the tools of the configured MCP servers and register those whose names are still free.",
          py::none());
}

}  // namespace vesk_agents::agent::base_langgraph_agent
