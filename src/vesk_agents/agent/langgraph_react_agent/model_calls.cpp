// LangGraphReactAgent: the two ends of a run and its model step. The graph
// input of a query, the answer of a final state, and one model call per visit
// of the agent node, through the inference package's invoker or a LangChain
// chat model. Both calls build the instruction anew each time, with a block
// listing the stored tool outputs of the run's thread when there are any, so
// the model can pass a stored output on by reference instead of copying it.

#include "groups.hpp"

namespace vesk_agents::agent::langgraph_react_agent {

namespace {

using rt::Args;
using rt::Param;

// The agent node's update: the reply, and its token usage when it has any.
py::object node_update(const Args& a, py::handle ai_message) {
    py::dict update;
    py::list messages;
    messages.append(ai_message);
    update["messages"] = messages;
    update.attr("update")(a.global("extract_and_update_token_usage_from_ai_message")(ai_message));
    return update;
}

// The instruction's block reads the stored outputs' previews from the store.
rt::Coro instruction_for(const Args& a, py::object self, py::object state, py::object config) {
    return rt::call_blocking(self.attr("_build_tool_output_aware_instruction"),
                             py::make_tuple(self.attr("instruction"), state, config), py::dict(),
                             holds_tool_output_store(a, state, config));
}

// The emitter of the run (the graph input's) comes before the agent's own.
rt::Coro handle_lm_invoker_call(Args a) {
    py::object self = a[0], current_messages = a[1], state = a[2], config = a[3];
    py::object instruction = co_await instruction_for(a, self, state, config);
    py::object messages = a.global("convert_langchain_messages_to_vesk_messages")(new_list(current_messages), instruction);
    py::object emitter = base_langgraph_agent::run_companion(state, config, "event_emitter"_n);
    if (!truthy(emitter)) emitter = self.attr("event_emitter");
    py::object invoker = self.attr("lm_invoker");
    py::object tools = self.attr("resolved_tools");
    if (truthy(tools)) invoker.attr("set_tools")(tools);

    py::object clock = a.global("time").attr("perf_counter");
    double start = clock().cast<double>();
    py::object logger = a.global("logger");
    logger.attr("info")(agent_text(self, "LLM invoke start (tools=", py::len(tools), ")"));
    py::object output =
        co_await invoker.attr("invoke")(py::arg("messages") = messages, py::arg("event_emitter") = emitter);
    // As f"{elapsed:.3f}" writes it: printf would follow the C locale's decimal point.
    std::string elapsed = rt::fixed_decimals(clock().cast<double>() - start, 3);
    logger.attr("info")(agent_text(self, "LLM invoke finished in ", elapsed.c_str(), "s"));

    py::object ai_message = a.global("convert_lm_output_to_langchain_message")(output);
    co_return node_update(a, ai_message);
}

rt::Coro handle_langchain_model_call(Args a) {
    py::object self = a[0], current_messages = a[1], state = a[2], config = a[3];
    py::object instruction = co_await instruction_for(a, self, state, config);
    py::list prompt;
    prompt.append(a.global("SystemMessage")(py::arg("content") = instruction));
    for (py::handle message : current_messages) prompt.append(message);
    py::object model = self.attr("model");
    py::object tools = self.attr("resolved_tools");
    if (truthy(tools)) model = model.attr("bind_tools")(tools);
    py::object ai_message = co_await model.attr("ainvoke")(prompt, config);
    co_return node_update(a, ai_message);
}

py::object prepare_graph_input(Args& a) {
    py::object self = a[0], input_data = a[1];
    py::dict kwargs = a[2];
    py::object query;
    if (PyUnicode_Check(input_data.ptr())) {
        query = input_data;
    } else if (PyDict_Check(input_data.ptr()) && contains(input_data, py::str("query"))) {
        query = input_data[py::str("query")];
    } else {
        py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(input_data.ptr())));
        rt::raise(PyExc_TypeError, "Unsupported input type for LangGraphReactAgent: " + rt::text(type));
    }
    py::object earlier = kwarg_or_none(kwargs, "messages");
    py::list messages = truthy(earlier) ? new_list(earlier) : py::list();
    messages.append(a.global("HumanMessage")(py::arg("content") = query));

    py::dict graph_input;
    graph_input["messages"] = messages;
    graph_input["event_emitter"] = kwarg_or_none(kwargs, "event_emitter");
    graph_input["artifacts"] = py::list();
    graph_input["metadata"] = self.attr("_extract_metadata_from_kwargs")(**kwargs);
    // With a checkpointer the run carries the emitter and the manager in its
    // configuration instead (carry_run_companions).
    graph_input["tool_output_manager"] = self.attr("tool_output_manager");
    return graph_input;
}

// Lines 2 and 23 hold the base instruction and the summary; the block is then
// dedented as a whole, so its margin depends on theirs.
constexpr const char* kBlockHead = "\n        ";
constexpr const char* kBlockMiddle =
    "\n"
    "\n"
    "        <TOOL_OUTPUT_REFERENCES>\n"
    "\n"
    "        # Goal\n"
    "        - Use the most relevant stored tool output via \"$tool_output.<call_id>\" to avoid copying large data.\n"
    "\n"
    "        # Usage\n"
    "        - Syntax: \"$tool_output.<call_id>\" in any tool argument; returns the full stored output.\n"
    "        - IDs: Use only those listed below; do not invent or modify.\n"
    "        - Selection: Pick the most relevant (usually most recent).\n"
    "        - Don\u2019ts: Don\u2019t paste raw output or expand references.\n"
    "        - Errors: Invalid/missing IDs fail\u2014ask for the correct call_id or run the prerequisite tool.\n"
    "\n"
    "        # Example\n"
    "        - tool_name.run(tool_argument=\"$tool_output.abc123\")\n"
    "\n"
    "        # User Output Schema\n"
    "        - \"reference\": \"$tool_output.<call_id>\", \"tool\": \"<tool_name>\", \"agent\": \"<agent_name>\", "
    "\"data_preview\": \"<truncated preview>\"\n"
    "\n"
    "        Available Outputs\n"
    "        ";
constexpr const char* kBlockTail =
    "\n"
    "        </TOOL_OUTPUT_REFERENCES>\n"
    "        ";

py::object build_tool_output_aware_instruction(Args& a) {
    py::object self = a[0], base_instruction = a[1], state = a[2], config = a[3];
    py::object manager = run_tool_output_manager(a, state, config);
    if (manager.is_none() || self.attr("tool_output_manager").is_none()) return base_instruction;
    py::object thread_id = self.attr("_extract_thread_id_from_config")(config);
    if (!truthy(manager.attr("has_outputs")(thread_id))) return base_instruction;
    py::object summary = manager.attr("generate_summary")(py::arg("max_entries") = 10, py::arg("thread_id") = thread_id);
    return a.global("dedent")(cat(kBlockHead, base_instruction, kBlockMiddle, summary, kBlockTail));
}

py::object format_graph_output(Args& a) { return a[0].attr("_extract_output_from_final_state")(a[1]); }

}  // namespace

void define_model_calls(rt::ClassBuilder& c) {
    Types t = types(c);
    py::object g = c.globals();
    rt::Params params = {Param("self"), Param("current_messages").ann(g["Sequence"][g["BaseMessage"]]),
                         Param("state").ann(t.dict_str_any), Param("config", py::none()).ann(t.opt_dict_str_any)};
    c.def("_handle_lm_invoker_call", params, handle_lm_invoker_call,
          "Call the LM invoker with the tool-output context; return the new messages and the usage update.",
          t.dict_str_any);
    c.def("_handle_langchain_model_call", params, handle_langchain_model_call,
          "Call the LangChain chat model with the tool-output context; return the new messages and the usage\n"
          "update.",
          t.dict_str_any);
    py::object input_t = rt::import("typing").attr("Union")[py::make_tuple(t.str, t.dict_str_any)];
    c.def("_prepare_graph_input", {Param("self"), Param("input_data").ann(input_t), rt::starstar("kwargs").ann(t.Any)},
          prepare_graph_input, "Convert the user input into the initial graph state.", t.dict_str_any);
}

void define_instruction_and_output(rt::ClassBuilder& c) {
    Types t = types(c);
    c.def("_build_tool_output_aware_instruction",
          {Param("self"), Param("base_instruction").ann(t.str), Param("state").ann(t.dict_str_any),
           Param("config", py::none()).ann(t.opt_dict_str_any)},
          build_tool_output_aware_instruction,
          "Build the model instruction, with the block of the stored tool outputs when the run's thread has any.",
          t.str);
    c.def("_format_graph_output", {Param("self"), Param("final_state_result").ann(t.dict_str_any)},
          format_graph_output, "Convert the final graph state into the user's output.", t.Any);
}

}  // namespace vesk_agents::agent::langgraph_react_agent
