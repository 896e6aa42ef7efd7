// The ReAct agent: a graph agent whose graph alternates between an agent node
// that calls the language model (the inference package's invoker or a
// LangChain chat model) and a tools node that runs the tool calls of the
// model's reply (several at once, as tasks), until the model asks for no tool or the
// runtime's step limit is reached. The module also declares the graph state
// with its merge rules, the two records of one tool call and the constants
// that name tool hooks and configuration keys. The class's operation groups
// live in langgraph_react_agent/.
#include "langgraph_react_agent/groups.hpp"

namespace {

namespace groups = vesk_agents::agent::langgraph_react_agent;

// Names the operations read at call time, as a module's imports would bind
// them (and where tests patch them), in the order the module loads them.
void imports(rt::Scope& m) {
    m.set("asyncio", rt::import("asyncio"));
    m.set("time", rt::import("time"));
    m.set("uuid", rt::import("uuid"));
    m.from_import("collections.abc", {"Awaitable", "Callable", "Mapping"});
    m.from_import("dataclasses", {"dataclass"});
    m.from_import("functools", {"reduce"});
    m.from_import("textwrap", {"dedent"});
    m.from_import("typing", {"Any", "Sequence"});
    m.from_import("deprecated", {"deprecated"});
    m.from_import("vesk_core.event", {"EventEmitter"});
    m.from_import("vesk_core.schema", {"Chunk"});
    m.from_import("langchain_core.language_models", {"BaseChatModel"});
    m.from_import("langchain_core.messages",
                {"AIMessage", "BaseMessage", "HumanMessage", "SystemMessage", "ToolMessage"});
    m.from_import("langchain_core.messages.ai", {"UsageMetadata"});
    m.from_import("langchain_core.tools", {"BaseTool"});
    m.from_import("langgraph.config", {"get_stream_writer"});
    m.from_import("langgraph.graph", {"END", "StateGraph"});
    m.from_import("langgraph.graph.message", {"add_messages"});
    m.from_import("langgraph.graph.state", {"CompiledStateGraph"});
    m.from_import("langgraph.managed", {"IsLastStep", "RemainingSteps"});
    m.from_import("langgraph.types", {"Command", "StreamWriter"});
    m.from_import("typing_extensions", {"Annotated", "TypedDict"});
    m.from_import("vesk_agents.agent.base_langgraph_agent", {"BaseLangGraphAgent"});
    m.from_import("vesk_agents.tools.tool_config_injector", {"TOOL_CONFIGS_KEY"});
    m.from_import("vesk_agents.types.a2a_events", {"A2AStreamEventType"});
    m.from_import("vesk_agents.utils", {"add_references_chunks"});
    m.from_import("vesk_agents.utils.langgraph",
                {"convert_langchain_messages_to_vesk_messages", "convert_lm_output_to_langchain_message"});
    m.from_import("vesk_agents.utils.langgraph.tool_output_management",
                {"StoreOutputParams", "ToolOutputManager", "ToolReferenceError", "ToolReferenceResolver"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    m.from_import("vesk_agents.utils.token_usage_helper",
                {"TOTAL_USAGE_KEY", "USAGE_METADATA_KEY", "add_usage_metadata",
                 "extract_and_update_token_usage_from_ai_message", "extract_token_usage_from_tool_output"});
}

void constants(rt::Scope& m) {
    m.set("DEFAULT_INSTRUCTION",
          py::str("You are a helpful assistant. Use the available tools to help answer questions."));
    m.set("TOOL_RUN_STREAMING_METHOD", py::str("arun_streaming"));
    m.set("SAVE_OUTPUT_HISTORY", py::str("save_output_history"));
    m.set("FORMAT_AGENT_REFERENCE", py::str("_format_agent_reference"));
    m.set("TOOL_OUTPUT_MANAGER_KEY", py::str("tool_output_manager"));
    m.set("CALL_ID_KEY", py::str("call_id"));
}

// Plain data classes without defaults: every field must be given.
void records(rt::Scope& m, const groups::Types& t) {
    py::object dataclass = m.get("dataclass");

    rt::ClassBuilder result = m.cls("ToolCallResult", py::tuple(), py::dict(),
                                    "Everything one tool call produced, folded into the tools node's update.");
    result.annotate("messages", t.tool_messages);
    result.annotate("artifacts", t.artifacts);
    result.annotate("metadata_delta", t.dict_str_any);
    result.annotate("references", t.chunks);
    result.annotate("step_usage", t.opt_usage);
    m.set("ToolCallResult", dataclass(result.finish()));

    rt::ClassBuilder params = m.cls("ToolStorageParams", py::tuple(), py::dict(),
                                    "The inputs of the automatic storage of one tool output.");
    params.annotate("tool", m.get("BaseTool"));
    params.annotate("tool_output", t.Any);
    params.annotate("tool_call", t.dict_str_any);
    params.annotate("tool_call_id", t.str);
    params.annotate("resolved_args", t.dict_str_any);
    params.annotate("state", t.dict_str_any);
    m.set("ToolStorageParams", dataclass(params.finish()));
}

// The graph state. LangGraph reads the merge functions from the Annotated
// fields and fills the two managed step values itself.
void graph_state(rt::Scope& m, const groups::Types& t) {
    py::object Annotated = m.get("Annotated");
    py::object Optional = t.Optional;
    rt::ClassBuilder c = m.cls("ReactAgentState", py::make_tuple(m.get("TypedDict")), py::dict(),
                               "State of the ReAct graph: the conversation, the step values of the runtime, the\n"
                               "run's event emitter, artifacts, references, metadata, tool output manager and token\n"
                               "usage.");
    c.annotate("messages", Annotated[py::make_tuple(m.get("Sequence")[m.get("BaseMessage")], m.get("add_messages"))]);
    c.annotate("is_last_step", m.get("IsLastStep"));
    c.annotate("remaining_steps", m.get("RemainingSteps"));
    c.annotate("event_emitter", Optional[m.get("EventEmitter")]);
    c.annotate("artifacts", Optional[t.artifacts]);
    c.annotate("references", Annotated[py::make_tuple(t.chunks, m.get("add_references_chunks"))]);
    c.annotate("metadata", t.opt_dict_str_any);
    c.annotate("tool_output_manager", Optional[m.get("ToolOutputManager")]);
    c.annotate("total_usage", Annotated[py::make_tuple(t.opt_usage, m.get("add_usage_metadata"))]);
    c.finish();
}

void body(rt::Scope& m) {
    imports(m);
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.module_name()));
    constants(m);
    groups::Types t = groups::types(m);
    records(m, t);
    graph_state(m, t);

    rt::ClassBuilder c = m.cls(
        "LangGraphReactAgent", py::make_tuple(m.get("BaseLangGraphAgent")), py::dict(),
        "A ReAct agent on a LangGraph graph.\n\n"
        "The agent node calls the language model (an LM invoker of vesk_inference or a LangChain chat model);\n"
        "while the model asks for tools, the tools node runs every tool call of its reply concurrently and\n"
        "folds the results, artifacts, references, metadata and token usage into the graph state. With a\n"
        "ToolOutputManager, tool outputs can be stored and referenced as $tool_output.<call_id>.");
    groups::define_construction(c);             // __init__
    groups::define_artifact_helper(c);          // _handle_tool_artifacts
    groups::define_graph(c);                    // define_graph, _create_agent_node, _create_tool_node_logic
    groups::define_tool_node(c);                // _execute_tool_calls .. _build_tool_state_updates
    groups::define_continuation(c);             // _create_should_continue_logic
    groups::define_usage_attachment(c);         // _add_usage_metadata_to_tool_message
    groups::define_tool_usage(c);               // _process_tool_usage
    groups::define_converters(c);               // _process_command_tool_output .. _process_legacy_tool_output
    groups::define_single_tool_call(c);         // _run_single_tool_call .. _create_enhanced_tool_config
    groups::define_thread_and_storage(c);       // _extract_thread_id_from_config, _handle_automatic_tool_storage
    groups::define_output_dispatch(c);          // _process_tool_output_result .. _attach_previous_step_ids_to_message
    groups::define_streaming_tools(c);          // _execute_tool_with_streaming, _emit_tool_error_event
    groups::define_model_calls(c);              // _handle_lm_invoker_call .. _prepare_graph_input
    groups::define_tool_metadata(c);            // _resolve_tool_metadata .. _create_tool_config
    groups::define_references_and_storable(c);  // _extract_references_from_tool, _extract_storable_data
    groups::define_instruction_and_output(c);   // _build_tool_output_aware_instruction, _format_graph_output
    py::object agent = c.finish();

    // Alternative names: same behaviour, their own class name (the executor
    // mapping chooses by exact class name).
    for (const char* alias : {"LangGraphAgent", "LangChainAgent"}) {
        m.cls(alias, py::make_tuple(agent), py::dict(), "Alias for LangGraphReactAgent.").finish();
    }
}

}  // namespace

RT_MODULE("vesk_agents.agent.langgraph_react_agent", body);
