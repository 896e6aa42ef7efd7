// BaseAgent: the A2A server application, agent-card descriptions and the
// records of MCP servers.
#include "groups.hpp"

namespace vesk_agents::agent::base_agent {

namespace {

using rt::Args;
using rt::Param;

// The executor is chosen by the agent's exact class name: a subclass under a
// name of its own has no entry, whatever it derives from. The served
// application's module (and with it the SDK's server applications) loads on
// the first call, not with the agent package.
py::object to_a2a(Args& a) {
    py::object self = a[0], agent_card = a[1];
    py::dict kwargs = a[2];
    py::handle cls = py::type::handle_of(self);
    py::object mapping = a.global("AGENT_EXECUTOR_MAPPING");
    py::object class_name = cls.attr("__name__");
    // PySequence_Contains returns -1 with a Python error set when the test itself fails, so three
    // outcomes are told apart, not two.
    int known = PySequence_Contains(mapping.ptr(), class_name.ptr());
    if (known < 0) throw py::error_already_set();
    // Testing first, instead of letting the lookup fail, allows an error that names the class and
    // lists the known ones; joining the mapping joins its keys.
    if (known == 0) {
        rt::raise(PyExc_KeyError, "No A2A executor for agent class '" + rt::text(class_name) +
                                      "' in vesk_agents.agent.base_agent.AGENT_EXECUTOR_MAPPING (classes: " +
                                      rt::text(py::str(", ").attr("join")(mapping)) +
                                      "); add an entry for the class to serve it");
    }
    py::object executor_class = mapping[class_name];
    // Made before the keyword arguments are read, so a class without an entry is refused even when
    // the caller brings a request handler of its own.
    py::object executor = executor_class(self);

    py::object served = rt::import("vesk_agents.a2a.server.served_app");
    py::object request_handler;
    // A given handler replaces the default one entirely, and then neither the executor nor a
    // task_store argument is used. The test is for the key's presence, not for its value.
    if (kwargs.contains("request_handler")) {
        request_handler = kwargs["request_handler"];
    } else {
        // Without a task_store argument each call creates its own in-memory store, so two
        // applications built from the same agent share no tasks.
        py::object task_store =
            kwargs.contains("task_store") ? py::object(kwargs["task_store"]) : served.attr("InMemoryTaskStore")();
        request_handler = served.attr("_RequestHandler")(py::arg("agent_executor") = executor,
                                                             py::arg("task_store") = task_store);
    }
    py::object application = served.attr("_A2AApplication")(py::arg("agent_card") = agent_card,
                                                                  py::arg("http_handler") = request_handler);
    py::object routes = application.attr("routes")();
    if (kwargs.contains("routes")) {
        // Starlette tries routes in order, so a route appended here cannot take over a request
        // that an A2A route already matches.
        for (py::handle route : py::object(kwargs["routes"])) routes.attr("append")(route);
    }
    return a.global("Starlette")(py::arg("routes") = routes);
}

py::object format_agent_description(Args& a) {
    py::object card = a[0];
    // The parts are joined with nothing between them, so each one carries its own line breaks and
    // indentation. Tags need no break, since they continue the line of their skill.
    py::list parts;
    py::object description = rt::attr_or_none(card, "description");
    if (rt::truthy(description)) parts.append(description);
    py::object skills = rt::attr_or_none(card, "skills");
    if (rt::truthy(skills)) {
        parts.append(py::str("\n\nSkills:"));
        for (py::handle skill : skills) {
            parts.append(py::str("\n\u2022 {}: {}").format(skill.attr("name"), skill.attr("description")));
            py::object tags = rt::attr_or_none(skill, "tags");
            // join accepts only strings, so a tag of another type raises TypeError, whereas the
            // examples go through format and may be other objects.
            if (rt::truthy(tags)) parts.append(py::str(" (Tags: {})").format(py::str(", ").attr("join")(tags)));
            py::object examples = rt::attr_or_none(skill, "examples");
            if (rt::truthy(examples)) {
                parts.append(py::str("\n  Examples:"));
                for (py::handle example : examples) parts.append(py::str("\n    - {}").format(example));
            }
        }
    }
    // For the description "Adds" and a skill "sum" described as "Adds numbers" with the tags
    // "math" and "int", the last line reads "• sum: Adds numbers (Tags: math, int)". A card with
    // neither description nor skills gives an empty text.
    return py::str("").attr("join")(parts);
}

// Every entry is checked before any is added, so a call that fails leaves
// the agent's mcp_config exactly as it was.
py::object add_mcp_server(Args& a) {
    py::object self = a[0], mcp_config = a[1];
    // Comes before the type check, so an empty list raises ValueError, while a list with content
    // raises TypeError.
    if (mcp_config.is_none() || !rt::truthy(mcp_config)) {
        rt::raise(PyExc_ValueError, "MCP configuration must not be empty or None");
    }
    // Any Mapping is accepted at the outer level, but each server's own configuration must be a
    // real dict or a subclass of it.
    if (!rt::isinstance(mcp_config, a.global("Mapping"))) {
        py::handle cls = py::type::handle_of(mcp_config);
        rt::raise(PyExc_TypeError,
                  "MCP configuration must be a dictionary, got " + rt::text(cls.attr("__name__")));
    }
    // This is the agent's own mapping, not a copy, so the writes at the end change the agent
    // directly.
    py::object current = self.attr("mcp_config");
    // The items are copied into a list once, so the checking loop and the writing loop walk the
    // same pairs.
    py::list entries = py::list(mcp_config.attr("items")());
    for (py::handle entry : entries) {
        std::vector<py::object> pair = rt::unpack(entry, 2);
        py::object server_name = pair[0];
        py::object server_config = pair[1];
        if (current.contains(server_name)) {
            rt::raise(py::reinterpret_borrow<py::object>(PyExc_KeyError)(
                rt::cat({"Server '", server_name, "' already exists in MCP configuration"})));
        }
        if (!PyDict_Check(server_config.ptr())) {
            rt::raise(PyExc_ValueError, rt::cat({"Configuration for server '", server_name, "' must be a dictionary"}));
        }
        if (PyDict_Size(server_config.ptr()) == 0) {
            rt::raise(PyExc_ValueError, rt::cat({"Configuration for server '", server_name, "' must not be empty"}));
        }
    }
    // Reached only when every entry has passed: if "a" exists, adding "b" and "a" together raises
    // KeyError and leaves "b" out as well. The configurations are stored as the caller's own
    // objects, so later changes to them show up in the agent.
    for (py::handle entry : entries) current[py::object(entry[py::int_(0)])] = entry[py::int_(1)];
    return py::none();
}

}  // namespace

void define_a2a_app(rt::ClassBuilder& c) {
    // The annotations below are taken from these globals while the class is being built, so the
    // module body has to import AgentCard, Any and Starlette before this runs.
    py::dict g = py::reinterpret_borrow<py::dict>(c.globals());
    c.def("to_a2a", {Param("self"), Param("agent_card").ann(g["AgentCard"]), rt::starstar("kwargs").ann(g["Any"])},
          to_a2a,
          "Build an A2A server application (a Starlette app) that serves this agent.\n\n"
          "Keyword arguments read: task_store, request_handler and routes (appended after the A2A routes).",
          g["Starlette"]);
}

void define_card_and_mcp(rt::ClassBuilder& c) {
    py::dict g = py::reinterpret_borrow<py::dict>(c.globals());
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, py::object(g["Any"]))];
    // Static, so the card is argument 0 and no agent instance is needed to render one.
    c.static_method("format_agent_description", {Param("agent_card").ann(g["AgentCard"])}, format_agent_description,
                    "Render an agent card's description and skills as one text.", str_t);
    c.def("add_mcp_server",
          {Param("self"), Param("mcp_config").ann(rt::type(PyDict_Type)[py::make_tuple(str_t, dict_str_any)])},
          add_mcp_server,
          "Add MCP servers to the agent's mcp_config after validating every entry.\n\n"
          "Raises ValueError for an empty configuration or an invalid server configuration, KeyError for a\n"
          "server name already present.",
          py::none());
}

}  // namespace vesk_agents::agent::base_agent
