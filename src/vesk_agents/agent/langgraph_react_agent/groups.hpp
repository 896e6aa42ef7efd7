// The operation groups of LangGraphReactAgent, each in the file named after
// its group. langgraph_react_agent.cpp registers them into one class builder
// in the class's definition order; since that order interleaves the groups,
// a file may expose more than one define_* function.
//
// The small helpers of the graph agent base (text building, attribute probes
// that let only a missing attribute count as absent) are shared from its
// header rather than written twice.
#pragma once

#include <string>
#include <vector>

#include "../base_langgraph_agent/groups.hpp"
#include "../base_langgraph_agent/run_input.hpp"
#include "runtime/runtime.hpp"

namespace vesk_agents::agent::langgraph_react_agent {

using base_langgraph_agent::agent_text;
using base_langgraph_agent::attr_or_none;
using base_langgraph_agent::cat;
using base_langgraph_agent::has_attr;
using base_langgraph_agent::is_instance;
using base_langgraph_agent::kwarg_or_none;
using base_langgraph_agent::new_list;
using base_langgraph_agent::operator""_n;
using base_langgraph_agent::raise_text;
using base_langgraph_agent::truthy;

// construction.cpp: __init__.
void define_construction(rt::ClassBuilder& c);
// conversion.cpp: _handle_tool_artifacts.
void define_artifact_helper(rt::ClassBuilder& c);
// graph.cpp: define_graph, _create_agent_node and _create_tool_node_logic.
void define_graph(rt::ClassBuilder& c);
// tool_node.cpp: _execute_tool_calls, _accumulate_tool_result and _build_tool_state_updates.
void define_tool_node(rt::ClassBuilder& c);
// graph.cpp: _create_should_continue_logic.
void define_continuation(rt::ClassBuilder& c);
// tool_call.cpp: _add_usage_metadata_to_tool_message.
void define_usage_attachment(rt::ClassBuilder& c);
// tool_node.cpp: _process_tool_usage.
void define_tool_usage(rt::ClassBuilder& c);
// conversion.cpp: the Command, text and legacy message builders.
void define_converters(rt::ClassBuilder& c);
// tool_call.cpp: _run_single_tool_call .. _create_enhanced_tool_config.
void define_single_tool_call(rt::ClassBuilder& c);
// tool_results.cpp: _extract_thread_id_from_config and _handle_automatic_tool_storage.
void define_thread_and_storage(rt::ClassBuilder& c);
// tool_results.cpp: _process_tool_output_result .. _attach_previous_step_ids_to_message.
void define_output_dispatch(rt::ClassBuilder& c);
// streaming_tools.cpp: _execute_tool_with_streaming and _emit_tool_error_event.
void define_streaming_tools(rt::ClassBuilder& c);
// model_calls.cpp: the two model calls and _prepare_graph_input.
void define_model_calls(rt::ClassBuilder& c);
// tool_metadata.cpp: _resolve_tool_metadata .. _create_tool_config.
void define_tool_metadata(rt::ClassBuilder& c);
// tool_results.cpp: _extract_references_from_tool and _extract_storable_data.
void define_references_and_storable(rt::ClassBuilder& c);
// model_calls.cpp: _build_tool_output_aware_instruction and _format_graph_output.
void define_instruction_and_output(rt::ClassBuilder& c);

// conversion.cpp: lays `ids` after the "previous_step_ids" already in the
// message's response metadata, each id once at its first position. Raises
// what the merge raises (an unhashable id, a value that is not a sequence);
// what was written before the failure stays.
void merge_previous_step_ids(py::handle message, py::handle ids);

// tool_call.cpp: records that the tool call running in this context reports
// a failure as its output, so its tool message gets status "error". Does
// nothing outside a tool call of the tools node.
void mark_tool_call_failed(const rt::Args& a);

// The annotations the operations declare, made from the module's globals.
struct Types {
    py::object Any, Optional, str, float_, list, dict;
    py::object dict_str_any;       // dict[str, Any]
    py::object opt_dict_str_any;   // Optional[dict[str, Any]]
    py::object artifacts;          // list[dict[str, Any]]
    py::object tool_messages;      // list[ToolMessage]
    py::object base_messages;      // list[BaseMessage]
    py::object chunks;             // list[Chunk]
    py::object usage;              // UsageMetadata
    py::object opt_usage;          // Optional[UsageMetadata]
    py::object node_config;        // Optional[RunnableConfig]: the graph runtime passes config only under this type
    py::object message_triple;     // tuple[list[BaseMessage], list[dict[str, Any]], dict[str, Any]]
};

inline Types types(const rt::Scope& c) {
    py::object g = c.globals();
    Types t;
    t.Any = g["Any"];
    t.Optional = rt::import("typing").attr("Optional");
    t.str = py::reinterpret_borrow<py::object>(rt::type(PyUnicode_Type));
    t.float_ = py::reinterpret_borrow<py::object>(rt::type(PyFloat_Type));
    t.list = py::reinterpret_borrow<py::object>(rt::type(PyList_Type));
    t.dict = py::reinterpret_borrow<py::object>(rt::type(PyDict_Type));
    t.dict_str_any = t.dict[py::make_tuple(t.str, t.Any)];
    t.opt_dict_str_any = t.Optional[t.dict_str_any];
    t.artifacts = t.list[t.dict_str_any];
    t.tool_messages = t.list[g["ToolMessage"]];
    t.base_messages = t.list[g["BaseMessage"]];
    t.chunks = t.list[g["Chunk"]];
    t.usage = g["UsageMetadata"];
    t.opt_usage = t.Optional[t.usage];
    t.node_config = t.Optional[rt::import_from("langchain_core.runnables", "RunnableConfig")];
    t.message_triple = rt::type(PyTuple_Type)[py::make_tuple(t.base_messages, t.artifacts, t.dict_str_any)];
    return t;
}

// dict.get(key) for a dictionary, `obj.get(key)` for any other mapping;
// None when the key is absent.
inline py::object get_item(py::handle mapping, const char* key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        return py::reinterpret_borrow<py::object>(value);
    }
    return mapping.attr("get")(key);
}

// `key in container`, raising what __contains__ raises.
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// a, b, c = value for a sequence of exactly n items, with the interpreter's
// unpacking errors.
inline std::vector<py::object> unpack(py::handle value, std::size_t n) {
    PyObject* fast = PySequence_Fast(value.ptr(), "cannot unpack non-iterable object");
    if (!fast) throw py::error_already_set();
    py::object seq = py::reinterpret_steal<py::object>(fast);
    std::size_t size = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast));
    if (size < n) {
        rt::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                        std::to_string(size) + ")");
    }
    if (size > n) rt::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    std::vector<py::object> items;
    for (std::size_t i = 0; i < n; ++i) {
        items.push_back(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast, static_cast<Py_ssize_t>(i))));
    }
    return items;
}

// time.time() read through the module's `time`, so tests can patch it.
inline double wall_clock(const rt::Args& a) { return a.global("time").attr("time")().cast<double>(); }

// The run's tool-output manager: the state's, or with a checkpointer the one
// the node's configuration carries (run_companion).
inline py::object run_tool_output_manager(const rt::Args& a, py::handle state, py::handle config) {
    return base_langgraph_agent::run_companion(state, config, a.global("TOOL_OUTPUT_MANAGER_KEY"));
}

// True when the run holds a tool-output store. Its provider may keep the
// values in a remote service whose client blocks while it retries, so the
// steps that read or write the store then run in a worker thread
// (rt::call_blocking) and the loop keeps serving other requests.
inline bool holds_tool_output_store(const rt::Args& a, py::handle state, py::handle config) {
    return rt::truthy(run_tool_output_manager(a, state, config));
}

}  // namespace vesk_agents::agent::langgraph_react_agent
