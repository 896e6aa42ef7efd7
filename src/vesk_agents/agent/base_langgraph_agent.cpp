// The base of graph agents: a LangGraph state graph that a subclass defines,
// built from the agent's tool lists, with single runs, output streams, MCP
// registration and conversation memory around a run. The module also declares
// what the typed event stream of every graph agent shares: three context
// variables and the record of one stream. The class's operation groups live
// in base_langgraph_agent/.
#include "base_langgraph_agent/groups.hpp"
#include "base_langgraph_agent/event_stream_groups.hpp"

namespace {

namespace groups = vesk_agents::agent::base_langgraph_agent;
using rt::Args;
using rt::Param;

// The record starts with fresh containers unless the caller passes its own,
// so no two streams ever share a list, set or state map.
py::object streaming_context_post_init(Args& a) {
    py::object self = a[0];
    if (self.attr("pending_artifacts").is_none()) self.attr("pending_artifacts") = py::list();
    if (self.attr("seen_artifact_hashes").is_none()) self.attr("seen_artifact_hashes") = py::set();
    if (self.attr("final_state").is_none()) self.attr("final_state") = py::dict();
    return py::none();
}

void define_streaming_context(rt::Scope& m) {
    py::object Any = m.get("Any");
    py::object Optional = m.get("Optional");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::handle int_t = rt::type(PyLong_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];

    rt::ClassBuilder c = m.cls("_StreamingContext", py::tuple(), py::dict(),
                               "Context object for managing streaming state and configuration.");
    c.annotate("original_query", str_t);
    c.annotate("augmented_query", str_t);
    c.annotate("graph_input", dict_str_any);
    c.annotate("config", dict_str_any);
    c.annotate("memory_user_id", Optional[str_t]);
    c.annotate("current_thread_id", Optional[str_t]);
    c.annotate("token", Any);
    c.field("final_event_yielded", bool_t, py::bool_(false));
    c.field("pending_artifacts", Optional[rt::type(PyList_Type)], py::none());
    c.field("seen_artifact_hashes", Optional[rt::type(PySet_Type)], py::none());
    c.field("processed_message_count", int_t, py::int_(0));
    c.field("final_state", Optional[dict_str_any], py::none());
    c.field("last_final_content", Optional[str_t], py::none());
    c.field("saved_memory", bool_t, py::bool_(false));
    c.def("__post_init__", {Param("self")}, streaming_context_post_init,
          "Initialize mutable defaults.", py::none());
    py::object cls = c.finish();
    m.set("_StreamingContext", rt::import_from("dataclasses", "dataclass")(cls));
}

void define_default_state(rt::Scope& m) {
    py::object Annotated = rt::import_from("typing", "Annotated");
    py::object messages_t = rt::type(PyList_Type)[m.get("BaseMessage")];
    rt::ClassBuilder c = m.cls("DefaultAgentState", py::make_tuple(rt::import_from("typing_extensions", "TypedDict")),
                               py::dict(), "Graph state used when an agent names no state schema: its messages.");
    c.annotate("messages", Annotated[py::make_tuple(messages_t, m.get("add_messages"))]);
    c.finish();
}

void body(rt::Scope& m) {
    // Names the operations read at call time, as a module's imports would
    // bind them (and where tests patch them).
    m.set("asyncio", rt::import("asyncio"));
    m.set("hashlib", rt::import("hashlib"));
    m.set("json", rt::import("json"));
    m.set("uuid", rt::import("uuid"));
    m.set("Any", rt::import_from("typing", "Any"));
    m.set("Optional", rt::import_from("typing", "Optional"));
    m.set("Sequence", rt::import_from("collections.abc", "Sequence"));
    m.set("AsyncGenerator", rt::import_from("collections.abc", "AsyncGenerator"));
    m.set("AgentCard", rt::import_from("a2a.types", "AgentCard"));
    m.set("AIMessage", rt::import_from("langchain_core.messages", "AIMessage"));
    m.set("BaseMessage", rt::import_from("langchain_core.messages", "BaseMessage"));
    m.set("BaseTool", rt::import_from("langchain_core.tools", "BaseTool"));
    m.set("StateGraph", rt::import_from("langgraph.graph", "StateGraph"));
    m.set("add_messages", rt::import_from("langgraph.graph", "add_messages"));
    m.set("CompiledStateGraph", rt::import_from("langgraph.graph.state", "CompiledStateGraph"));
    m.set("Checkpointer", rt::import_from("langgraph.types", "Checkpointer"));
    m.set("StreamWriter", rt::import_from("langgraph.types", "StreamWriter"));
    m.set("EventEmitter", rt::import_from("vesk_core.event", "EventEmitter"));
    m.set("StreamEventHandler", rt::import_from("vesk_core.event.handler", "StreamEventHandler"));
    m.set("BaseAgent", rt::import_from("vesk_agents.agent.base_agent", "BaseAgent"));
    m.set("TEXT_PREVIEW_LENGTH", rt::import_from("vesk_agents.constants", "TEXT_PREVIEW_LENGTH"));
    m.set("MemoryDefaults", rt::import_from("vesk_agents.memory.constants", "MemoryDefaults"));
    m.set("MemoryMethod", rt::import_from("vesk_agents.memory.constants", "MemoryMethod"));
    m.set("MemoryFactory", rt::import_from("vesk_agents.memory.factory", "MemoryFactory"));
    m.set("CONFIG_SCHEMA_ATTR", rt::import_from("vesk_agents.tools.tool_config_injector", "CONFIG_SCHEMA_ATTR"));
    m.set("TOOL_CONFIG_SCHEMA_ATTR",
          rt::import_from("vesk_agents.tools.tool_config_injector", "TOOL_CONFIG_SCHEMA_ATTR"));
    m.set("inject_config_methods_into_tool",
          rt::import_from("vesk_agents.tools.tool_config_injector", "inject_config_methods_into_tool"));
    m.set("A2AEvent", rt::import_from("vesk_agents.types", "A2AEvent"));
    m.set("A2AStreamEventType", rt::import_from("vesk_agents.types", "A2AStreamEventType"));
    m.set("A2AToolManager",
          rt::import_from("vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager", "A2AToolManager"));
    m.set("DelegationToolManager", rt::import_from("vesk_agents.utils.langgraph.tool_managers.delegation_tool_manager",
                                                   "DelegationToolManager"));
    py::object LoggerManager = rt::import_from("vesk_agents.utils.logger_manager", "LoggerManager");
    // The MCP client loads the MCP SDK; it is imported when an agent first
    // registers MCP tools (or the name is read), not with the agent classes.
    m.lazy_from_import({{"vesk_agents.mcp.client.langchain", {"LangchainMCPClient"}}});

    m.set("logger", LoggerManager().attr("get_logger")(m.module_name()));

    // Shared by every agent in the process; each value belongs to the
    // execution context that set it.
    m.set("_THREAD_ID_CVAR", rt::context_var("vesk_agents_thread_id", py::none()));
    m.set("_STEP_COUNTER_CVAR", rt::context_var("vesk_agents_step_counter", py::none()));
    m.set("_OPERATION_MODE_CVAR", rt::context_var("vesk_agents_operation_mode", py::str("parallel")));
    // The record of the typed stream running in this context, which finds
    // that stream's own step records (stream_steps.hpp).
    m.set("_STREAM_STEPS_CVAR", rt::context_var("vesk_agents_stream_steps", py::none()));
    // The model message after which a stream saw its graph end, set only
    // while that message's snapshot is turned into events.
    m.set("_RUN_ENDING_MESSAGE_CVAR", rt::context_var("vesk_agents_run_ending_message", py::none()));

    define_streaming_context(m);
    define_default_state(m);

    rt::ClassBuilder c = m.cls(
        "BaseLangGraphAgent", py::make_tuple(m.get("BaseAgent")), py::dict(),
        "Base class for agents that run a LangGraph graph.\n\n"
        "A subclass defines the graph (define_graph), the graph input of a query (_prepare_graph_input) and the\n"
        "answer of a final state (_format_graph_output). The class keeps the regular, A2A, delegation and MCP\n"
        "tools, builds and compiles the graph from them, runs it to one answer or a stream of chunks, and\n"
        "recalls and saves conversation memory around a run.");
    groups::define_construction(c);       // __init__, set_operation_mode
    groups::define_memory_hooks(c);       // _default_memory_agent_id .. _memory_save_interaction
    groups::define_tool_resolution(c);    // _resolve_and_validate_tools
    groups::define_memory_setup(c);       // _initialize_memory_from_kwargs
    groups::define_tool_config(c);        // _configure_injected_tool .. _get_agent_config_for_tool
    groups::define_graph_building(c);     // _sanitize_tool_names, _build_and_compile_graph
    groups::define_abstract_hooks(c);     // define_graph, _prepare_graph_input, _format_graph_output
    groups::define_output_extraction(c);  // _extract_metadata_from_kwargs .. _extract_output_from_final_state
    groups::define_registration(c);       // register_a2a_agents .. _rebuild_graph
    groups::define_runs(c);               // run, arun, _arun
    groups::define_invoker_stream(c);     // _stream_with_lm_invoker
    groups::define_graph_config(c);       // _create_graph_config
    groups::define_event_processing(c);   // _process_langgraph_event
    groups::define_event_filter(c);       // _should_yield_a2a_event
    groups::define_output_streams(c);     // _stream_with_langgraph, arun_stream, _arun_stream
    groups::define_mcp_registration(c);   // add_mcp_server, _register_mcp_tools
    groups::define_stream_entry(c);       // arun_a2a_stream
    groups::define_message_parsing(c);    // _get_tool_processing_content, _parse_a2a_stream_message
    groups::define_tool_call_links(c);    // _link_tool_call_to_previous_status, _register_tool_call_parent_steps
    groups::define_tool_call_event(c);    // _create_tool_call_event
    groups::define_tool_result_links(c);  // _get_sub_agent_previous_steps .. _record_tool_completion
    groups::define_result_and_text_events(c);  // _create_tool_result_event .. _build_metadata_for_final_response
    groups::define_final_response_links(c);  // _get_previous_step_ids, _filter_step_ids_by_mode
    groups::define_snapshot_processing(c);  // _process_artifacts .. _attach_references_to_final_event
    groups::define_thread_context(c);     // _setup_thread_context, _cleanup_thread_context
    groups::define_stream_driver(c);      // _handle_stream_item .. _process_streaming_items
    groups::define_stream_completion(c);  // _capture_final_content_if_needed .. _create_completion_event
    groups::define_step_ids(c);           // _extract_tool_name_prefix .. _generate_meaningful_step_id
    groups::define_event_factory(c);      // _create_a2a_event, _create_tool_streaming_event
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.agent.base_langgraph_agent", body);
