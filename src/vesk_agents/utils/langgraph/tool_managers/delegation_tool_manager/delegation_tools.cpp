// DelegationToolManager: registration of the sub-agents, the delegation tools
// and their runs, the thread id a sub-agent runs under, and the error notice a
// failed delegation writes to the parent's stream.
//
// A delegation tool is made as LangChain's tool factory makes it, as a tool
// whose call schema is computed once, from a genuine Python function (a shim
// with the C++ function's signature): the factory reads the signature, the annotations (the RunnableConfig parameter is filled in by the
// runtime, not asked of the model), the docstring and whether the function is
// a coroutine function. The sub-agent and the manager travel as the
// function's data.
#include <optional>

#include "groups.hpp"

namespace vesk_agents::utils::langgraph::tool_managers::delegation_tool_manager {

namespace {

using rt::Args;
using rt::Param;

constexpr const char* kDelegateDoc =
    "Delegate a task to the internal agent.\n\n"
    "Args:\n"
    "    query: The task to hand to the agent.\n"
    "    config: The run configuration of the tool call, passed in by the runtime.\n\n"
    "Returns:\n"
    "    The agent's answer, with its artifacts, metadata, token usage and references when it has them.";

py::object log(const Args& a, const char* level, py::handle message) {
    return a.global("logger").attr(level)(message);
}

py::object register_resources(Args& a) {
    py::object self = a[0], agents = a[1];
    self.attr("registered_agents") = list_of(agents);
    py::list tools;
    self.attr("created_tools") = tools;
    for (py::handle agent : agents) tools.append(self.attr("_create_delegation_tool_streaming")(agent));
    log(a, "info",
        py::str("DelegationToolManager: Created {} streaming delegation tools for {} agents")
            .format(py::len(tools), py::len(agents)));
    return tools;
}

py::object get_resource_names(Args& a) {
    py::list names;
    for (py::handle agent : a[0].attr("registered_agents")) names.append(agent.attr("name"));
    return names;
}

// The parent step id for this delegation comes from the tool call's
// configuration; whatever goes wrong reading it leaves the delegation
// unlinked rather than failed.
void set_parent_step_id(const Args& a, py::handle config) {
    py::object cvar = a.global("_DELEGATION_PARENT_STEP_ID_CVAR");
    try {
        py::object parent = py::none();
        py::object cfg = rt::truthy(config) ? py::reinterpret_borrow<py::object>(config) : py::dict();
        py::object cfg_conf = PyDict_Check(cfg.ptr()) ? get(cfg, "configurable") : py::none();
        if (PyDict_Check(cfg_conf.ptr())) parent = get(cfg_conf, "parent_step_id");
        cvar.attr("set")(parent);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        cvar.attr("set")(py::none());
    }
}

// The graph run's stream writer. Outside a graph run LangGraph has none and
// says so obscurely: a KeyError of its runtime key inside another runnable's
// run, a RuntimeError of its configuration lookup outside any. Both become
// one error that says where the tool runs.
py::object stream_writer(const Args& a, py::handle agent) {
    try {
        return a.global("get_stream_writer")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_RuntimeError)) throw;
        rt::Handling h(e);
        rt::raise_from(PyExc_RuntimeError,
                       rt::cat({"The delegation tool of agent '", agent.attr("name"),
                                "' runs only inside an agent's run: it was called outside a LangGraph graph run, so it "
                                "has no stream to report the sub-agent's progress to"}),
                       e);
    }
}

// delegate_to_agent(query, config) of the streaming tool. Getting the stream
// writer stands outside the error handling: without a graph run there is no
// stream to report to. Every other ordinary error becomes an error notice on
// the writer and the tool's error text; cancellation propagates.
rt::Coro delegate_streaming(Args a) {
    py::tuple data = py::reinterpret_borrow<py::tuple>(a.data());
    py::object agent = data[0], manager = data[1];
    py::object query = a[0], config = a[1];
    py::object writer = stream_writer(a, agent);
    std::optional<py::error_already_set> failure;
    try {
        log(a, "debug", py::str("DelegationToolManager: Delegating to '{}'").format(agent.attr("name")));
        py::object kwargs = manager.attr("_get_configurable_kwargs")(agent, config);
        py::object final_result;
        if (has_attr(agent, a.global("AGENT_RUN_A2A_STREAMING_METHOD"))) {
            set_parent_step_id(a, config);
            py::object final_chunk =
                co_await manager.attr("_handle_delegation_streaming")(agent, query, kwargs, writer);
            final_result = manager.attr("_format_final_chunk_sub_agent_output")(final_chunk);
        } else {
            // A blocking run on the loop's thread; nothing is forwarded.
            final_result = call_spread(agent.attr("run"), query, kwargs);
        }
        py::object result =
            manager.attr("_handle_delegation_response_with_extras")(agent.attr("name"), final_result);
        co_return result;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        failure = e;
    }
    rt::Handling h(*failure);
    py::object name = agent.attr("name");
    manager.attr("_notify_error_via_writer")(writer, name, failure->value());
    py::object text = manager.attr("_handle_delegation_error")(name, failure->value());
    co_return text;
}

// delegate_to_agent(query, config) of the non-streaming variant: always a
// single run, no writer, no step state.
py::object delegate_single_run(Args& a) {
    py::tuple data = py::reinterpret_borrow<py::tuple>(a.data());
    py::object agent = data[0], manager = data[1];
    py::object query = a[0], config = a[1];
    try {
        log(a, "debug", py::str("DelegationToolManager: Delegating to '{}'").format(agent.attr("name")));
        py::object kwargs = manager.attr("_get_configurable_kwargs")(agent, config);
        py::object result = call_spread(agent.attr("run"), query, kwargs);
        return manager.attr("_handle_delegation_response_with_extras")(agent.attr("name"), result);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        return manager.attr("_handle_delegation_error")(agent.attr("name"), e.value());
    }
}

py::object make_delegation_tool(Args& a, bool streaming) {
    py::object self = a[0], agent = a[1];
    py::object globals = a.function().attr("__globals__");
    Types t = types(globals);
    py::object returns = t.str | t.dict_str_any;
    if (!streaming) returns = returns | t.Command;
    rt::FunctionSpec spec{
        "delegate_to_agent",
        streaming ? "DelegationToolManager._create_delegation_tool_streaming.<locals>.delegate_to_agent"
                  : "DelegationToolManager._create_delegation_tool.<locals>.delegate_to_agent",
        rt::text(globals["__name__"]),
        {Param("query").ann(t.str), Param("config").ann(t.RunnableConfig)},
        streaming ? rt::Impl(delegate_streaming) : rt::Impl(delegate_single_run),
        kDelegateDoc,
        returns,
        globals,
        py::object(),
        py::make_tuple(agent, self),
    };
    py::object fn = rt::make_function(std::move(spec));
    py::object shim = streaming ? rt::python_coroutine_shim(fn) : rt::python_function_shim(fn);
    py::object tool = a.global("cached_schema_tool")(shim);

    py::object name = agent.attr("name");
    py::object description = agent.attr("description");
    py::str purpose = rt::truthy(description) ? str_of(description) : py::str("coordinate with this agent");
    tool.attr("name") = py::str("delegate_to_{}").format(name);
    tool.attr("description") =
        py::str("Delegate tasks to internal agent '{}'. Use this when you need to: {}").format(name, purpose);
    return tool;
}

py::object create_delegation_tool_streaming(Args& a) { return make_delegation_tool(a, true); }
py::object create_delegation_tool(Args& a) { return make_delegation_tool(a, false); }

// The notice must never turn a reported failure into a new one.
py::object notify_error_via_writer(Args& a) {
    py::object writer = a[1], agent_name = a[2], exception = a[3];
    try {
        py::dict notice = make_dict({
            {rt::name("event_type"), a.global("A2AStreamEventType").attr("ERROR")},
            {rt::name("content"), py::str("Error in {}: {}").format(agent_name, exception)},
            {rt::name("metadata"), py::dict()},
            {rt::name("is_final"), py::bool_(false)},
        });
        writer(notice);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
    return py::none();
}

// The sub-agent shares the parent's thread when the parent's configuration
// names one (under the literal key "thread_id"); otherwise every delegation
// gets a thread of its own.
py::object get_configurable_kwargs(Args& a) {
    py::object agent = a[1], config = a[2];
    py::str key_attr("thread_id_key");
    if (!has_attr(agent, key_attr)) return py::dict();
    py::object parent_thread_id = py::none();
    if (rt::truthy(config)) {
        py::object configurable = get(config, "configurable");
        if (rt::truthy(configurable)) parent_thread_id = get(configurable, "thread_id");
    }
    py::object thread_id;
    if (rt::truthy(parent_thread_id)) {
        thread_id = parent_thread_id;
    } else {
        py::str hex = a.global("uuid").attr("uuid4")().attr("hex");
        thread_id = py::str("delegation_to_{}_{}").format(agent.attr("name"), hex[py::slice(0, 8, 1)]);
    }
    py::dict configurable;
    set_item(configurable, agent.attr(key_attr), thread_id);
    return make_dict({{rt::name("configurable"), configurable}});
}

}  // namespace

void define_delegation_tools(rt::ClassBuilder& c) {
    Types t = types(c.globals());
    py::object agents_t = t.list[t.BaseAgent];
    py::object tools_t = t.list[t.BaseTool];
    c.def("register_resources", {Param("self"), Param("agents").ann(agents_t)}, register_resources,
          "Register agents for delegation and convert them to streaming delegation tools.\n\n"
          "Args:\n"
          "    agents: The sub-agents to delegate to.\n\n"
          "Returns:\n"
          "    The created delegation tools, one per agent.",
          tools_t);
    c.def("get_resource_names", {Param("self")}, get_resource_names,
          "Get names of all registered delegation agents.\n\n"
          "Returns:\n"
          "    The names of the registered agents.",
          t.list[t.str]);
    c.def("_create_delegation_tool_streaming", {Param("self"), Param("agent").ann(t.BaseAgent)},
          create_delegation_tool_streaming,
          "Create a streaming delegation tool for one agent.\n\n"
          "The tool runs the agent's event stream inside the tool call, forwards the agent's tool events to\n"
          "the parent's stream writer and returns the agent's answer with its extras.\n\n"
          "Args:\n"
          "    agent: The sub-agent.\n\n"
          "Returns:\n"
          "    The asynchronous delegation tool.",
          t.BaseTool);
    c.def("_notify_error_via_writer",
          {Param("self"), Param("writer").ann(t.StreamWriter), Param("agent_name").ann(t.str),
           Param("exception").ann(py::handle(PyExc_Exception))},
          notify_error_via_writer,
          "Write an error event for a failed delegation to the stream writer; never raises.\n\n"
          "Args:\n"
          "    writer: The parent's stream writer.\n"
          "    agent_name: The name of the sub-agent.\n"
          "    exception: The error that ended the delegation.",
          py::none());
    c.def("_create_delegation_tool", {Param("self"), Param("agent").ann(t.BaseAgent)}, create_delegation_tool,
          "Create a synchronous, non-streaming delegation tool for one agent.\n\n"
          "Args:\n"
          "    agent: The sub-agent.\n\n"
          "Returns:\n"
          "    A delegation tool that runs the agent once with its run method.",
          t.BaseTool);
    c.def("_get_configurable_kwargs",
          {Param("self"), Param("agent").ann(t.BaseAgent),
           Param("config", py::none()).ann(t.Optional[t.RunnableConfig])},
          get_configurable_kwargs,
          "Get the keyword arguments that give the sub-agent its thread id.\n\n"
          "Args:\n"
          "    agent: The sub-agent.\n"
          "    config: The run configuration of the tool call.\n\n"
          "Returns:\n"
          "    A dictionary with a \"configurable\" entry for agents that have a thread-id key, else an\n"
          "    empty dictionary.",
          t.dict_str_any);
}

}  // namespace vesk_agents::utils::langgraph::tool_managers::delegation_tool_manager
