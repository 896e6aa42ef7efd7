// GoogleADKAgent's remote tools: remote A2A agents become ADK tools (a
// LangChain tool around the A2A connector, wrapped in ADK's LangchainTool),
// and MCP servers are recorded first and their tools loaded at every run.
#include <optional>

#include "groups.hpp"
#include "vesk_agents/utils/a2a_connector/silent_ending.hpp"

namespace vesk_agents::agent::google_adk_agent {

namespace {

using rt::Args;
using rt::Param;

// The attribute that remembers which entries of `tools` the last MCP load
// put there, so the next load replaces them instead of adding copies.
constexpr const char* kLoadedMcpTools = "_loaded_mcp_tools";

// ---------------------------------------------------------------- the A2A tool

// Blocks until the remote task has ended; the connector reports a failed
// exchange in its result dictionary, which is the tool's result. A remote
// task that ended without a word in another state than completion gets a
// content saying so, in a copy of that dictionary.
py::object a2a_tool_run(Args& a) {
    py::object self = a[0], query = a[1];
    py::object card = self.attr("agent_card");
    py::object result = a.global("A2AConnector").attr("send_to_agent")(card, query);
    py::object silent = vesk_agents::utils::a2a_connector::silent_ending_text(result, card.attr("name"));
    if (silent.is_none()) return result;
    py::object copy = py::reinterpret_steal<py::object>(PyDict_Copy(result.ptr()));
    if (!copy) throw py::error_already_set();
    copy[rt::name("content")] = silent;
    return copy;
}

py::object create_a2a_tool(Args& a) {
    py::object card = a[0];
    py::object tool = rt::call(a.global("A2ATool"), {}, {{"agent_card", card}});
    tool.attr("name") = card.attr("name");
    tool.attr("description") = a.global("GoogleADKAgent").attr("format_agent_description")(card);
    return a.global("LangchainTool")(tool);
}

// ---------------------------------------------------------------- registration

py::object register_a2a_agents(Args& a) {
    py::object self = a[0], agent_cards = a[1];
    py::object logger = a.global("logger");
    if (agent_cards.is_none() || !rt::truthy(agent_cards)) {
        logger.attr("info")("No A2A agents to register");
        return py::none();
    }
    py::object sanitize = self.attr("name_preprocessor").attr("sanitize_tool_name");
    py::object create = a.global("create_a2a_tool");
    py::list new_tools;
    for (py::handle card : agent_cards) {
        py::object tool = create(card);
        tool.attr("name") = sanitize(card.attr("name"));
        new_tools.append(tool);
    }
    py::object current = rt::attr_or_none(self, "tools");
    py::list tools = current.is_none() || !rt::truthy(current) ? py::list() : rt::list_of(current);
    for (py::handle tool : new_tools) tools.append(tool);
    self.attr("tools") = tools;
    self.attr("_load_agent")();

    py::list lines;
    Py_ssize_t position = 0;
    for (py::handle tool : new_tools) lines.append(py::str("{}. {}").format(++position, tool.attr("name")));
    logger.attr("info")(py::str("Registered {} A2A Agents: \n{}").format(py::len(new_tools),
                                                                        py::str("\n").attr("join")(lines)));
    return py::none();
}

// Servers are only recorded: their tools are listed at the start of every run.
// A failing entry leaves the servers before it in the same call added.
py::object add_mcp_server(Args& a) {
    py::object self = a[0], mcp_config = a[1];
    if (mcp_config.is_none() || !rt::truthy(mcp_config)) {
        rt::raise(PyExc_ValueError, "MCP configuration must not be empty or None");
    }
    if (!rt::isinstance(mcp_config, a.global("Mapping"))) {
        py::handle cls = py::type::handle_of(mcp_config);
        rt::raise(PyExc_TypeError, "MCP configuration must be a dictionary, got " + rt::text(cls.attr("__name__")));
    }
    py::object current = self.attr("mcp_config");
    for (py::handle entry : rt::list_of(mcp_config.attr("items")())) {
        py::object server_name = entry[py::int_(0)];
        py::object settings = entry[py::int_(1)];
        if (rt::contains(current, server_name)) {
            rt::raise(py::reinterpret_borrow<py::object>(PyExc_KeyError)(
                py::str("Server '{}' already exists in MCP configuration").format(server_name)));
        }
        if (!PyDict_Check(settings.ptr())) {
            rt::raise(py::reinterpret_borrow<py::object>(PyExc_ValueError)(
                py::str("Configuration for server '{}' must be a dictionary").format(server_name)));
        }
        // A shallow copy: later changes to the caller's dictionary stay out.
        PyObject* copy = PyDict_Copy(settings.ptr());
        if (!copy) throw py::error_already_set();
        current[server_name] = py::reinterpret_steal<py::object>(copy);
    }
    return py::none();
}

// ---------------------------------------------------------------- MCP tools

// The tools of every configured server, listed by a new client, replace the
// tools an earlier load added (the servers are listed again at every run, so
// appending would add another copy of each tool per run); the other tools
// keep their places in front.
rt::Coro register_mcp_tools(Args a) {
    py::object self = a[0];
    py::object logger = a.global("logger");
    // Outside the guard: a client that cannot be made reaches the caller as it is.
    py::object client = a.global("GoogleADKMCPClient")(self.attr("mcp_config"));

    py::object mcp_tools;
    std::optional<py::error_already_set> failure;
    try {
        mcp_tools = co_await client.attr("get_tools")();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        failure = std::move(e);
    }
    if (failure) {
        rt::Handling h(*failure);
        py::str message = py::str("Failed to load tools from MCP servers: {}").format(failure->value());
        logger.attr("error")(message, py::arg("exc_info") = true);
        rt::raise_from(py::reinterpret_borrow<py::object>(PyExc_ValueError)(message), *failure);
    }
    py::list fresh = rt::list_of(mcp_tools);

    py::object earlier = rt::attr_or_none(self, kLoadedMcpTools);
    py::list kept;
    for (py::handle tool : self.attr("_setup_tools")()) {
        bool from_earlier_load = false;
        if (!earlier.is_none()) {
            for (py::handle old : earlier) {
                if (old.is(tool)) {
                    from_earlier_load = true;
                    break;
                }
            }
        }
        if (!from_earlier_load) kept.append(tool);
    }
    py::list tools = rt::list_of(kept);
    for (py::handle tool : fresh) tools.append(tool);
    self.attr("tools") = tools;
    py::setattr(self, kLoadedMcpTools, fresh);
    self.attr("_load_agent")();

    logger.attr("info")(py::str("Re-initialized agent with {} total tools ({} function tools + {} MCP tools)")
                            .format(py::len(tools), py::len(kept), py::len(fresh)));
    co_return py::none();
}

}  // namespace

void define_a2a_tool(rt::Scope& m) {
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object BaseModel = m.get("BaseModel");

    rt::ClassBuilder input = m.cls("A2AToolInput", py::make_tuple(BaseModel), py::dict(), "Input for the A2ATool.");
    input.annotate("query", str_t);
    py::object A2AToolInput = input.finish();

    // The model's configuration is LangChain's; _run joins after the class is
    // made (pydantic would take a C++ method named with an underscore for a
    // private attribute), and the abstract-method set is then recomputed.
    rt::ClassBuilder tool = m.cls("A2ATool", py::make_tuple(m.get("LangchainBaseTool")), py::dict(),
                                  "A tool that communicates with an A2A agent.");
    tool.field("name", str_t, py::str("a2a_tool"));
    tool.field("description", str_t, py::str("A tool that communicates with an A2A agent."));
    tool.field("args_schema", rt::import("builtins").attr("type")[BaseModel], A2AToolInput);
    tool.field("agent_card", m.get("AgentCard"),
               m.get("Field")(py::ellipsis(), py::arg("description") = "The agent card to communicate with."));
    py::object A2ATool = tool.finish();
    py::object Any = m.get("Any");
    rt::add_method(A2ATool, "_run", {Param("self"), Param("query").ann(str_t)}, a2a_tool_run,
                   "Send the query to the agent and return the connector's result dictionary.",
                   rt::type(PyDict_Type)[py::make_tuple(str_t, Any)]);
    rt::import("abc").attr("update_abstractmethods")(A2ATool);

    m.def("create_a2a_tool", {Param("agent_card").ann(m.get("AgentCard"))}, create_a2a_tool,
          "Create an ADK tool that talks to the remote agent of an agent card.\n\n"
          "The A2ATool inside is named after the card and described by its formatted description; it is\n"
          "wrapped in ADK's LangchainTool.",
          m.get("LangchainTool"));
}

void define_mcp_loading(rt::ClassBuilder& c) {
    c.def("_register_mcp_tools", {Param("self")}, register_mcp_tools,
          "Load the tools of the configured MCP servers into the agent and rebuild the native agent.\n\n"
          "The tools of an earlier load are replaced by the freshly listed ones. Raises ValueError\n"
          "(\"Failed to load tools from MCP servers: ...\") when listing fails; the tools and the native\n"
          "agent then stay as they were.",
          py::none());
}

void define_registration(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle dict_t = rt::type(PyDict_Type);
    py::object settings_t = dict_t[py::make_tuple(str_t, py::object(g["Any"]))];
    c.def("register_a2a_agents",
          {Param("self"), Param("agent_cards").ann(rt::type(PyList_Type)[py::object(g["AgentCard"])])},
          register_a2a_agents,
          "Turn each A2A agent card into a tool of the agent and rebuild the native agent.", py::none());
    c.def("add_mcp_server", {Param("self"), Param("mcp_config").ann(dict_t[py::make_tuple(str_t, settings_t)])},
          add_mcp_server,
          "Record MCP servers in the agent's MCP configuration; their tools are loaded at the next run.\n\n"
          "Raises ValueError for an empty configuration or settings that are not a dictionary, KeyError\n"
          "for a server name already configured.",
          py::none());
}

}  // namespace vesk_agents::agent::google_adk_agent
