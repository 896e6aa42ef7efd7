// LangGraphReactAgent: one tool call, from the tool lookup to its result
// record: the call id, "$tool_output.<call_id>" references resolved in the
// arguments, the call's own run configuration, streaming or plain execution,
// references, automatic storage, timing, output conversion and the tool's
// token usage. A failure between the lookup and the storage never escapes: it
// becomes the call's text output, which the model reads on its next turn, and
// the call's tool message carries LangChain's status "error" so that callers
// can tell it from a result. A tool that answers with content and artifact
// (an MCP tool) keeps its artifact, and its own errors, on that message too.
#include <optional>

#include "groups.hpp"
#include "vesk_agents/agent/base_langgraph_agent/stream_steps.hpp"

namespace vesk_agents::agent::langgraph_react_agent {

namespace {

using rt::Args;
using rt::Param;

constexpr const char* kRecordVar = "_TOOL_CALL_RECORD_CVAR";

// What one tool call learns about its output on the way: whether it is an
// error, and the artifact that came with it. The failure paths below the
// call report their error as the call's output, a text like any other; they
// mark the dictionary this context variable holds while the call runs, so
// the call knows its output is an error. The variable is reset when the
// call is done: a sub-agent's tool call, run inside a tool of this one in
// the same context, must not leave its record in place of this call's.
class CallRecord {
  public:
    explicit CallRecord(const Args& a) : var_(a.global(kRecordVar)) {
        record_["failed"] = py::bool_(false);
        record_["artifact"] = py::none();
        token_ = py::reinterpret_steal<py::object>(PyContextVar_Set(var_.ptr(), record_.ptr()));
        if (!token_) throw py::error_already_set();
    }
    ~CallRecord() {
        // A coroutine closed from another context cannot reset the variable;
        // its own context ends with it. The error being handled stays.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyContextVar_Reset(var_.ptr(), token_.ptr()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;
    bool failed() const { return truthy(record_["failed"]); }
    py::object artifact() const { return record_["artifact"]; }

  private:
    py::object var_;
    py::dict record_;
    py::object token_;
};

// The record of the tool call running in this context, or None outside one.
py::object call_record(const Args& a) { return rt::context_value(a.global(kRecordVar)); }

// LangChain's mark of a failed call (the content keeps the error text), and
// the artifact the tool answered with, on the call's tool messages.
void mark_tool_messages(const Args& a, py::handle messages, bool failed, py::handle artifact) {
    py::object tool_message = a.global("ToolMessage");
    for (py::handle message : messages) {
        if (!is_instance(message, tool_message)) continue;
        if (failed) message.attr("status") = py::str("error");
        if (!artifact.is_none()) message.attr("artifact") = artifact;
    }
}

// A tool that answers with content and artifact gives its artifact, and the
// status of a failure it handled itself (an error it turned into text), only
// in the tool message it makes when it is called with its tool call. It is
// called so, and its message unwrapped: the content is the output, as for
// any other tool, and the status and artifact go to the call's record.
// LangChain runs a tool's coroutine in a task of its own, which the call
// awaits: a tool that ends normally when cancelled would spend the call's
// cancellation there, so it is raised once the tool returns (rt::CancelWatch).
rt::Coro invoke_tool(const Args& a, py::object tool, py::object tool_call, py::object call_id, py::object args,
                     py::object tool_config) {
    rt::CancelWatch watch;
    if (!attr_or_none(tool, "response_format"_n).equal(py::str("content_and_artifact"))) {
        py::object output = co_await rt::call_method(tool, "ainvoke"_n, args, tool_config);
        watch.check();
        co_return output;
    }
    py::dict call;
    call["type"] = py::str("tool_call");
    call["name"] = tool_call["name"_n];
    call["args"] = args;
    call["id"] = call_id;
    py::object answer = co_await rt::call_method(tool, "ainvoke"_n, call, tool_config);
    watch.check();
    if (!is_instance(answer, a.global("ToolMessage"))) co_return answer;
    py::object record = call_record(a);
    if (PyDict_Check(record.ptr())) {
        if (py::object(answer.attr("status")).equal(py::str("error"))) record["failed"] = py::bool_(true);
        record["artifact"] = answer.attr("artifact");
    }
    co_return answer.attr("content");
}

py::object add_usage_metadata_to_tool_message(Args& a) {
    py::object messages = a[1], usage = a[2];
    if (usage.is_none() || py::len(messages) != 1) return py::none();
    py::object message = messages[py::int_(0)];
    if (!is_instance(message, a.global("ToolMessage"))) return py::none();
    message.attr("response_metadata")[a.global("USAGE_METADATA_KEY")] = usage;
    return py::none();
}

// A Command's update may carry reference chunks of its own (a delegation
// tool hands on its sub-agent's): they join the references the tool offered,
// in a new list, so they reach the run's references like any other.
py::object with_command_references(const Args& a, py::object references, py::handle output) {
    if (!is_instance(output, a.global("Command"))) return references;
    py::object update = attr_or_none(output, "update");
    if (!PyDict_Check(update.ptr())) return references;
    py::object carried = get_item(update, "references");
    if (!PyList_Check(carried.ptr()) || !truthy(carried)) return references;
    py::list joined = new_list(references);
    py::object chunk_type = a.global("Chunk");
    for (py::handle item : carried) {
        if (is_instance(item, chunk_type)) joined.append(item);
    }
    return joined;
}

// A call whose id is missing or empty gets one of its own; the tool message
// then answers that id, so the model's call and its result stay paired.
rt::Coro run_single_tool_call(Args a) {
    py::object self = a[0], tool_map = a[1], tool_call = a[2], config = a[3], state = a[4], pending = a[5];
    py::object tool = tool_map.attr("get"_n)(tool_call["name"_n]);
    py::object call_id = tool_call.attr("get"_n)("id"_n);
    if (!truthy(call_id)) {
        std::string hex = rt::text(a.global("uuid").attr("uuid4")().attr("hex"));
        call_id = py::str("tool_call_" + hex.substr(0, 8));
        py::dict with_id = py::reinterpret_steal<py::dict>(PyDict_New());
        with_id.attr("update")(tool_call);
        with_id["id"] = call_id;
        tool_call = with_id;
    }

    // Made before the await: GCC cannot hold a braced list among a co_await's operands.
    py::object managed = rt::call(self.attr("_execute_tool_with_management"_n), {},
                                  {{"tool", tool}, {"tool_call", tool_call}, {"tool_call_id", call_id},
                                   {"config", config}, {"state", state}});
    py::object outcome, artifact;
    bool failed = false;
    {
        CallRecord record(a);
        outcome = co_await managed;
        failed = record.failed();
        artifact = record.artifact();
    }
    std::vector<py::object> parts = unpack(outcome, 3);
    py::object output = parts[0], execution_time = parts[1];
    py::object references = with_command_references(a, parts[2], output);

    std::vector<py::object> converted =
        unpack(rt::call(self.attr("_process_tool_output_result"_n), {},
                        {{"tool_output", output}, {"tool_call", tool_call}, {"execution_time", execution_time},
                         {"pending_artifacts", pending}}),
               3);
    py::object usage = rt::call(a.global("extract_token_usage_from_tool_output"), {output});
    rt::call_method(self, "_add_usage_metadata_to_tool_message"_n, converted[0], usage);
    mark_tool_messages(a, converted[0], failed, artifact);
    py::object result = rt::call(a.global("ToolCallResult"), {},
                                 {{"messages", converted[0]}, {"artifacts", converted[1]},
                                  {"metadata_delta", converted[2]}, {"references", references},
                                  {"step_usage", usage}});
    co_return result;
}

// The storage of a tool's result is bookkeeping: its failure is logged and
// the call keeps the output the tool produced.
rt::Coro store_output(py::object logger, py::object self, py::object params, py::object config,
                      py::object tool_name, bool off_loop) {
    try {
        py::dict kwargs;
        kwargs["config"] = config;
        co_await rt::call_blocking(self.attr("_handle_automatic_tool_storage"_n), py::make_tuple(params), kwargs,
                                   off_loop);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        logger.attr("error")("Tool output storage error for tool '%s': %s", tool_name, e.value(),
                             py::arg("exc_info") = true);
    }
    co_return py::none();
}

rt::Coro execute_tool_with_management(Args a) {
    py::object self = a[0], tool = a[1], tool_call = a[2], call_id = a[3], config = a[4], state = a[5];
    py::object name = tool_call["name"_n];
    py::list references;
    if (!truthy(tool)) {
        mark_tool_call_failed(a);
        co_return py::make_tuple(cat("Error: Tool '", name, "' not found."), 0.0, references);
    }

    double start = wall_clock(a);
    std::optional<py::error_already_set> failure;
    try {
        bool off_loop = holds_tool_output_store(a, state, config);
        py::object resolved_args = co_await rt::call_blocking(
            self.attr("_resolve_tool_arguments"_n), py::make_tuple(tool_call, state, config), py::dict(), off_loop);
        py::object tool_config = rt::call_method(self, "_create_enhanced_tool_config"_n, config, state, name, call_id);
        py::object streaming = attr_or_none(tool, a.global("TOOL_RUN_STREAMING_METHOD"));
        py::object output;
        if (truthy(streaming) && PyCallable_Check(streaming.ptr())) {
            // The streaming tool gets the resolved arguments, like every other tool.
            py::dict resolved_call = py::reinterpret_steal<py::dict>(PyDict_New());
            resolved_call.attr("update")(tool_call);
            resolved_call["args"] = resolved_args;
            output = co_await rt::call_method(self, "_execute_tool_with_streaming"_n, tool, resolved_call, tool_config);
        } else {
            output = co_await invoke_tool(a, tool, tool_call, call_id, resolved_args, tool_config);
        }
        references = rt::call_method(self, "_extract_references_from_tool"_n, tool, output);
        py::object params = rt::call(a.global("ToolStorageParams"), {},
                                     {{"tool", tool}, {"tool_output", output}, {"tool_call", tool_call},
                                      {"tool_call_id", call_id}, {"resolved_args", resolved_args}, {"state", state}});
        co_await store_output(a.global("logger"), self, params, config, name, off_loop);
        co_return py::make_tuple(output, wall_clock(a) - start, references);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        failure = e;
    }

    // The call reports its failure as its output, with the references taken
    // before it.
    rt::Handling h(*failure);
    mark_tool_call_failed(a);
    py::object logger = a.global("logger");
    py::object text;
    if (failure->matches(a.global("ToolReferenceError"))) {
        logger.attr("error")("Tool reference error: %s", failure->value(), py::arg("exc_info") = true);
        text = cat("Reference error in tool '", name, "': ", failure->value());
    } else {
        logger.attr("error")("Tool execution error: %s", failure->value(), py::arg("exc_info") = true);
        text = cat("Error executing tool '", name, "': ", failure->value());
    }
    co_return py::make_tuple(text, wall_clock(a) - start, references);
}

// Both the run's and the agent's managers must be present; the references
// are looked up in the run's manager. The arguments are resolved even when
// the thread holds no stored output (a fresh thread, or one whose only store
// failed): a reference there names nothing and is refused like any other
// unknown one, rather than reaching the tool as its literal text.
py::object resolve_tool_arguments(Args& a) {
    py::object self = a[0], tool_call = a[1], state = a[2], config = a[3];
    py::object manager = run_tool_output_manager(a, state, config);
    py::object args = tool_call["args"_n];
    py::object own_manager = self.attr("tool_output_manager"_n);
    if (!truthy(manager) || !truthy(own_manager)) return args;
    py::object thread_id = self.attr("_extract_thread_id_from_config")(config);
    py::object resolver = a.global("ToolReferenceResolver")(own_manager.attr("config"));
    py::object resolved = resolver.attr("resolve_references")(args, manager, thread_id);
    // Formatted only when DEBUG is on: the resolved arguments can be large.
    a.global("logger").attr("debug")("Resolved references for tool '%s' in thread '%s', Resolved args: %s",
                                     tool_call[py::str("name")], thread_id, resolved);
    return resolved;
}

// The parent step of a call is looked up in its own stream's records, also
// while another stream of the agent runs on the same thread.
void add_parent_step(const Args& a, py::handle self, py::handle config, py::handle call_id, py::dict& tool_config) {
    py::object thread_id = rt::call_method(self, "_extract_thread_id_from_config"_n, config);
    py::object steps_var = rt::import("vesk_agents.agent.base_langgraph_agent").attr("_STREAM_STEPS_CVAR");
    py::object by_thread = base_langgraph_agent::stream_steps::steps_by_thread(steps_var, self, thread_id,
                                                                               "_tool_parent_map_by_thread");
    py::object parents = by_thread.attr("get"_n)(thread_id, py::dict());
    py::object parent_step_id = parents.attr("get"_n)(py::str(call_id));
    if (!truthy(parent_step_id)) return;
    tool_config["parent_step_id"] = parent_step_id;
    // The call's own configurable mapping: no other call's configuration changes.
    py::dict configurable;
    py::object given = tool_config.attr("get")("configurable");
    if (is_instance(given, a.global("Mapping"))) configurable.attr("update")(given);
    configurable["parent_step_id"] = parent_step_id;
    tool_config["configurable"] = configurable;
}

py::object create_enhanced_tool_config(Args& a) {
    py::object self = a[0], config = a[1], state = a[2], tool_name = a[3], call_id = a[4];
    py::dict tool_config = rt::call(self.attr("_create_tool_config"_n), {},
                                    {{"base_config", config}, {"state", state}, {"tool_name", tool_name}});
    py::object manager = run_tool_output_manager(a, state, config);
    if (truthy(manager) && truthy(self.attr("tool_output_manager"_n))) {
        tool_config[a.global("TOOL_OUTPUT_MANAGER_KEY")] = manager;
        tool_config[a.global("CALL_ID_KEY")] = call_id;
    }
    // Best effort: without a parent step the tool runs unlinked.
    try {
        add_parent_step(a, self, config, call_id, tool_config);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
    return tool_config;
}

}  // namespace

void mark_tool_call_failed(const rt::Args& a) {
    py::object record = call_record(a);
    if (PyDict_Check(record.ptr())) record["failed"] = py::bool_(true);
}

void define_usage_attachment(rt::ClassBuilder& c) {
    Types t = types(c);
    c.def("_add_usage_metadata_to_tool_message",
          {Param("self"), Param("messages").ann(t.tool_messages), Param("usage_metadata").ann(t.opt_usage)},
          add_usage_metadata_to_tool_message,
          "Add a tool's token usage to the response metadata of the call's single tool message.", py::none());
}

void define_single_tool_call(rt::ClassBuilder& c) {
    py::object g = c.globals();
    g[kRecordVar] = rt::context_var("vesk_agents_tool_call_record", py::none());
    Types t = types(c);
    py::object tool_map_t = t.dict[py::make_tuple(t.str, g["BaseTool"])];
    py::object outcome_t = rt::type(PyTuple_Type)[py::make_tuple(t.Any, t.float_, t.chunks)];
    c.def("_run_single_tool_call",
          {Param("self"), Param("tool_map").ann(tool_map_t), Param("tool_call").ann(t.dict_str_any),
           Param("config").ann(t.opt_dict_str_any), Param("state").ann(t.dict_str_any),
           Param("pending_artifacts").ann(t.artifacts)},
          run_single_tool_call,
          "Execute one tool call with output management and reference resolution and return its\n"
          "ToolCallResult.",
          g["ToolCallResult"]);
    c.def("_execute_tool_with_management",
          {Param("self"), Param("tool").ann(t.Optional[g["BaseTool"]]), Param("tool_call").ann(t.dict_str_any),
           Param("tool_call_id").ann(t.str), Param("config").ann(t.opt_dict_str_any),
           Param("state").ann(t.dict_str_any)},
          execute_tool_with_management,
          "Run one tool with reference resolution, run configuration, references, automatic storage and error\n"
          "handling; return the output, the execution time in seconds and the references.",
          outcome_t);
    c.def("_resolve_tool_arguments",
          {Param("self"), Param("tool_call").ann(t.dict_str_any), Param("state").ann(t.dict_str_any),
           Param("config", py::none()).ann(t.opt_dict_str_any)},
          resolve_tool_arguments,
          "Resolve $tool_output references in the tool arguments with the tool output manager; raises\n"
          "ToolReferenceError when a reference cannot be resolved.",
          t.dict_str_any);
    c.def("_create_enhanced_tool_config",
          {Param("self"), Param("config").ann(t.opt_dict_str_any), Param("state").ann(t.dict_str_any),
           Param("tool_name").ann(t.str), Param("tool_call_id").ann(t.str)},
          create_enhanced_tool_config,
          "Create the tool's run configuration with its metadata, the tool output manager, the call id and the\n"
          "parent step.",
          t.dict_str_any);
}

}  // namespace vesk_agents::agent::langgraph_react_agent
