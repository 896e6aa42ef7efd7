// The delegation tool manager: every local sub-agent becomes one tool,
// "delegate_to_<name>", that runs the sub-agent inside the parent's tool call,
// republishes the sub-agent's tool events into the parent's stream with
// linked step ids, and returns the sub-agent's answer with its artifacts,
// metadata, token usage and references.
//
// The module level holds the delegation step state (three context variables),
// the logger and the keys of the result shaping; the class's operation groups
// live in delegation_tool_manager/.
#include "delegation_tool_manager/groups.hpp"

namespace vesk_agents::utils::langgraph::tool_managers::delegation_tool_manager {

Types types(py::handle globals) {
    py::object g = py::reinterpret_borrow<py::object>(globals);
    Types t;
    py::object typing = rt::import("typing");
    t.Any = typing.attr("Any");
    t.Optional = typing.attr("Optional");
    t.str = py::reinterpret_borrow<py::object>(rt::type(PyUnicode_Type));
    t.bool_ = py::reinterpret_borrow<py::object>(rt::type(PyBool_Type));
    t.int_ = py::reinterpret_borrow<py::object>(rt::type(PyLong_Type));
    t.list = py::reinterpret_borrow<py::object>(rt::type(PyList_Type));
    t.dict = py::reinterpret_borrow<py::object>(rt::type(PyDict_Type));
    t.dict_str_any = t.dict[py::make_tuple(t.str, t.Any)];
    t.opt_dict_str_any = t.Optional[t.dict_str_any];
    t.BaseAgent = g["BaseAgent"];
    t.BaseTool = g["BaseTool"];
    t.StreamWriter = g["StreamWriter"];
    t.RunnableConfig = g["RunnableConfig"];
    t.EventType = g["A2AStreamEventType"];
    t.Command = g["Command"];
    return t;
}

}  // namespace vesk_agents::utils::langgraph::tool_managers::delegation_tool_manager

namespace {

namespace group = vesk_agents::utils::langgraph::tool_managers::delegation_tool_manager;
using rt::Args;
using rt::Param;

py::object init(Args& a) {
    py::object self = a[0];
    a.super_().attr("__init__")();
    self.attr("registered_agents") = py::list();
    self.attr("parent_agent") = a[1];
    return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Delegation tool manager for LangGraph agents.\n\n"
                             "Turns local sub-agents into delegation tools that run the sub-agent inside the parent's "
                             "tool call,\nforward its tool events to the parent's stream and return its answer with "
                             "its artifacts,\nmetadata, token usage and references."));

    m.set("uuid", rt::import("uuid"));
    m.from_import("contextvars", {"ContextVar"});
    m.from_import("langchain_core.runnables", {"RunnableConfig"});
    m.from_import("langchain_core.tools", {"BaseTool", "tool"});
    m.from_import("vesk_agents.utils.langgraph.tool_managers.cached_schema_tool", {"cached_schema_tool"});
    m.from_import("langgraph.config", {"get_stream_writer"});
    m.from_import("langgraph.types", {"Command", "StreamWriter"});
    // The graph agent module imports this one while it loads; its members are
    // read only when a routine runs.
    m.set("bla", rt::import("vesk_agents.agent.base_langgraph_agent"));
    m.from_import("vesk_agents.agent.base_agent", {"BaseAgent"});
    m.from_import("vesk_agents.types", {"A2AEvent", "A2AStreamEventType"});
    m.from_import("vesk_agents.utils.artifact_helpers", {"extract_artifacts_from_agent_response"});
    m.from_import("vesk_agents.utils.langgraph.tool_managers.base_tool_manager", {"BaseLangGraphToolManager"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    m.from_import("vesk_agents.utils.metadata_helper", {"MetadataFieldKeys"});
    m.from_import("vesk_agents.utils.reference_helper", {"extract_references_from_agent_response"});
    m.from_import("vesk_agents.utils.token_usage_helper",
                {"TOTAL_USAGE_KEY", "USAGE_METADATA_KEY", "extract_token_usage_from_agent_response"});

    // The delegation step state, one value per execution context.
    py::object ContextVar = m.get("ContextVar");
    py::object Optional = rt::import_from("typing", "Optional");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_t = py::reinterpret_borrow<py::object>(rt::type(PyDict_Type));
    py::dict annotations;
    annotations["_DELEGATION_STEP_COUNTER_CVAR"] =
        ContextVar[Optional[dict_t[py::make_tuple(str_t, rt::type(PyLong_Type))]]];
    annotations["_DELEGATION_PARENT_STEP_ID_CVAR"] = ContextVar[Optional[str_t]];
    annotations["_DELEGATION_SUB_START_STEP_CVAR"] = ContextVar[Optional[dict_t[py::make_tuple(str_t, str_t)]]];
    m.set("__annotations__", annotations);
    m.set("_DELEGATION_STEP_COUNTER_CVAR", rt::context_var("delegation_step_counter", py::none()));
    m.set("_DELEGATION_PARENT_STEP_ID_CVAR", rt::context_var("delegation_parent_step_id", py::none()));
    m.set("_DELEGATION_SUB_START_STEP_CVAR", rt::context_var("delegation_sub_start_step", py::none()));
    // The step of each forwarded tool call by agent name and call id, so that a
    // result links to the call it answers where two streams of one agent are
    // forwarded through one stream at once. A private companion of the start
    // map, left out of the declared annotations.
    m.set("_DELEGATION_SUB_CALL_STEPS_CVAR", rt::context_var("delegation_sub_call_steps", py::none()));

    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.module_name()));

    m.set("OUTPUT_KEY", py::str("output"));
    m.set("RESULT_KEY", py::str("result"));
    m.set("ARTIFACTS_KEY", py::str("artifacts"));
    m.set("METADATA_KEY", py::str("metadata"));
    py::list prefixes;
    for (const char* p : {"__", "langgraph_", "langchain_"}) prefixes.append(py::str(p));
    m.set("METADATA_INTERNAL_PREFIXES", prefixes);
    py::set internal_keys;
    for (const char* k : {"previous_step_ids", "step_id", "agent_name"}) internal_keys.add(py::str(k));
    m.set("METADATA_INTERNAL_KEYS", internal_keys);
    m.set("AGENT_RUN_A2A_STREAMING_METHOD", py::str("arun_a2a_stream"));

    rt::ClassBuilder c =
        m.cls("DelegationToolManager", py::make_tuple(m.get("BaseLangGraphToolManager")), py::dict(),
              "Manages delegation tools for LangGraph agents.\n\n"
              "Each registered sub-agent becomes a tool named \"delegate_to_\" followed by the sub-agent's name.\n"
              "Calling the tool runs the sub-agent inside the parent's tool call: its typed event stream when it\n"
              "has one, else a single run. The sub-agent's tool events are forwarded to the parent's stream\n"
              "writer with delegation step ids linked to the parent's tool call, and its answer comes back with\n"
              "its artifacts, metadata, token usage and references.");
    group::Types t = group::types(c.globals());
    c.def("__init__", {Param("self"), Param("parent_agent", py::none()).ann(t.Optional[t.BaseAgent])}, init,
          "Initialize the delegation tool manager.\n\n"
          "Args:\n"
          "    parent_agent: The graph agent that owns the manager and its tools.",
          py::none());
    group::define_delegation_tools(c);        // register_resources .. _get_configurable_kwargs
    group::define_text_response(c);           // _handle_delegation_response
    group::define_result_shaping(c);          // _handle_delegation_streaming .. _handle_delegation_error
    group::define_forwarding_entry(c);        // _forward_sub_agent_chunk, _extract_event_type
    group::define_step_ids(c);                // _extract_delegation_tool_name_prefix .. _generate_delegation_step_id
    group::define_event_forwarding(c);        // _forward_tool_call_event .. _create_tool_call_message
    group::define_final_chunk_formatting(c);  // _format_final_chunk_sub_agent_output
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.utils.langgraph.tool_managers.delegation_tool_manager", body);
