// The A2A tool manager: every remote agent card becomes one synchronous
// LangChain tool that sends the model's query to that agent through
// A2AConnector and returns the agent's answer, or an error text, as a string.
#include "runtime/runtime.hpp"
#include "vesk_agents/utils/a2a_connector/silent_ending.hpp"

namespace {

using rt::Args;
using rt::Param;

constexpr const char* kCommunicateDoc =
    "Communicate with external agent via A2A protocol.\n\n"
    "Args:\n"
    "    query: The message to send to the external agent.\n\n"
    "Returns:\n"
    "    The response from the external agent.";

// str(obj) and list(iterable) as Python makes them (a plain str; always a new
// list), which pybind11's converting constructors do not guarantee.
py::str str_of(py::handle obj) {
    PyObject* r = PyObject_Str(obj.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

py::list list_of(py::handle iterable) {
    PyObject* r = PySequence_List(iterable.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(r);
}

py::object init(Args& a) {
    a.super_().attr("__init__")();
    a[0].attr("registered_agents") = py::list();
    return py::none();
}

// Registration replaces the earlier one. The new cards are kept before the
// tools are made, so a card that cannot become a tool leaves the previous
// tools in place.
py::object register_resources(Args& a) {
    py::object self = a[0], cards = a[1];
    self.attr("registered_agents") = list_of(cards);
    py::list tools;
    for (py::handle card : cards) tools.append(self.attr("_create_a2a_tool")(card));
    self.attr("created_tools") = tools;
    a.global("logger").attr("info")(
        py::str("A2AToolManager: Created {} A2A communication tools").format(py::len(tools)));
    return tools;
}

py::object get_resource_names(Args& a) {
    py::list names;
    for (py::handle card : a[0].attr("registered_agents")) names.append(card.attr("name"));
    return names;
}

// The body of one tool: the card travels as the function's data. Failures
// come back as the tool's text, so the model reads them like an answer, and a
// remote task that ended without a word in another state than completion
// says so; cancellation and interpreter exit propagate.
py::object communicate_with_agent(Args& a) {
    py::object card = a.data(), query = a[0];
    py::object logger = a.global("logger");
    try {
        logger.attr("debug")(py::str("A2AToolManager: Sending A2A message to '{}'").format(card.attr("name")));
        py::object response = a.global("A2AConnector").attr("send_to_agent")(card, query);
        logger.attr("debug")(py::str("A2AToolManager: Received A2A response from '{}'").format(card.attr("name")));
        py::object silent = vesk_agents::utils::a2a_connector::silent_ending_text(response, card.attr("name"));
        if (!silent.is_none()) return silent;
        if (PyDict_Check(response.ptr())) {
            PyObject* content = PyDict_GetItemWithError(response.ptr(), rt::name("content").ptr());
            if (content) return str_of(content);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return str_of(response);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        py::str text = py::str("A2A communication with '{}' failed: {}").format(card.attr("name"), e.value());
        logger.attr("error")(py::str("A2AToolManager: ") + text);
        return text;
    }
}

py::object create_a2a_tool(Args& a) {
    py::object card = a[1];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object globals = a.function().attr("__globals__");
    rt::FunctionSpec spec{
        "communicate_with_agent",
        "A2AToolManager._create_a2a_tool.<locals>.communicate_with_agent",
        rt::text(globals["__name__"]),
        {Param("query").ann(str_t)},
        communicate_with_agent,
        kCommunicateDoc,
        py::reinterpret_borrow<py::object>(str_t),
        globals,
        py::object(),
        card,
    };
    // LangChain's tool factory inspects the function itself: it gets a
    // genuine Python function with the same signature and docstring.
    py::object shim = rt::python_function_shim(rt::make_function(std::move(spec)));
    py::object tool = a.global("cached_schema_tool")(shim);

    py::object name = card.attr("name");
    py::object description = rt::attr_or_none(card, "description");
    py::str purpose = rt::truthy(description) ? str_of(description) : py::str("collaborate with this agent");
    tool.attr("name") = name;
    tool.attr("description") =
        py::str("Communicate with external agent '{}'. Use this when you need to: {}").format(name, purpose);
    tool.attr("__name__") = name;
    return tool;
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("A2A tool manager for LangGraph agents.\n\n"
                             "Turns the agent cards of remote agents into LangChain tools that talk to those agents "
                             "over the A2A protocol."));
    m.set("AgentCard", rt::import_from("a2a.types", "AgentCard"));
    m.set("BaseTool", rt::import_from("langchain_core.tools", "BaseTool"));
    m.set("tool", rt::import_from("langchain_core.tools", "tool"));
    m.set("cached_schema_tool",
          rt::import_from("vesk_agents.utils.langgraph.tool_managers.cached_schema_tool", "cached_schema_tool"));
    m.set("A2AConnector", rt::import_from("vesk_agents.utils.a2a_connector", "A2AConnector"));
    m.set("BaseLangGraphToolManager",
          rt::import_from("vesk_agents.utils.langgraph.tool_managers.base_tool_manager", "BaseLangGraphToolManager"));
    m.set("LoggerManager", rt::import_from("vesk_agents.utils.logger_manager", "LoggerManager"));
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.module_name()));

    py::handle list_t = rt::type(PyList_Type);
    py::object AgentCard = m.get("AgentCard");
    py::object BaseTool = m.get("BaseTool");
    rt::ClassBuilder c = m.cls("A2AToolManager", py::make_tuple(m.get("BaseLangGraphToolManager")), py::dict(),
                               "Manages A2A communication tools for LangGraph agents.\n\n"
                               "Each registered A2A agent becomes a tool that the model can call to communicate with\n"
                               "that external agent, alongside the agent's other tools in one unified tool node.");
    c.def("__init__", {Param("self")}, init, "Initialize the A2A tool manager.");
    c.def("register_resources", {Param("self"), Param("agent_cards").ann(list_t[AgentCard])}, register_resources,
          "Register A2A agents and convert them to LangChain tools.\n\n"
          "Args:\n"
          "    agent_cards: The agent cards of the remote agents.\n\n"
          "Returns:\n"
          "    The created A2A communication tools, one per card.",
          list_t[BaseTool]);
    c.def("get_resource_names", {Param("self")}, get_resource_names,
          "Get names of all registered A2A agents.\n\n"
          "Returns:\n"
          "    The names of the registered agent cards.",
          list_t[rt::type(PyUnicode_Type)]);
    c.def("_create_a2a_tool", {Param("self"), Param("agent_card").ann(AgentCard)}, create_a2a_tool,
          "Create a LangChain tool for A2A communication with a specific agent.\n\n"
          "Args:\n"
          "    agent_card: The agent card of the remote agent.\n\n"
          "Returns:\n"
          "    A tool that sends its query to the agent and returns the agent's answer.",
          BaseTool);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager", body);
