// LangGraphReactAgent: the tools node. A single tool call runs in the node
// itself; several run as asyncio tasks of their own (started with a copy of
// the node's context, so the event stream's context variables reach the
// tools). Results are folded as the calls finish, into one state update with
// the tool messages, artifacts, references, metadata and the tools' token
// usage.
#include <optional>

#include "groups.hpp"

namespace vesk_agents::agent::langgraph_react_agent {

namespace {

using rt::Args;
using rt::Param;

// Once one call fails or the node is cancelled, the calls still running are
// cancelled and awaited, so none is left working after the node ended.
rt::Coro stop_tasks(py::object asyncio, py::list tasks) {
    for (py::handle task : tasks) {
        if (!truthy(task.attr("done")())) task.attr("cancel")();
    }
    co_await asyncio.attr("gather")(*tasks, py::arg("return_exceptions") = true);
    co_return py::none();
}

// The calls' metadata delta is laid over the run's current metadata: the
// state keeps no merge rule for it, and the request metadata (its
// tool_configs above all) must still reach the later tool calls of the run.
void merge_metadata_into_state(py::handle state, py::dict& update) {
    if (!update.contains("metadata")) return;
    py::object current = state.attr("get")("metadata");
    if (!PyDict_Check(current.ptr()) || !truthy(current)) return;
    py::dict merged = py::reinterpret_steal<py::dict>(PyDict_Copy(current.ptr()));
    if (!merged) throw py::error_already_set();
    merged.attr("update")(update["metadata"]);
    update["metadata"] = merged;
}

// The finished calls in the order they finished, and the future the node
// waits on while none is left to fold: [finished list, waiter or None].
py::object on_call_done(Args& a) {
    py::list state = py::reinterpret_borrow<py::list>(a.data());
    state[0].attr("append")(a[0]);
    py::object waiter = state[1];
    if (!waiter.is_none() && !truthy(waiter.attr("done")())) waiter.attr("set_result")(py::none());
    return py::none();
}

rt::Coro execute_tool_calls(Args a) {
    py::object self = a[0], last_message = a[1], state = a[2], config = a[3];
    py::object asyncio = a.global("asyncio");
    py::list tool_messages;
    py::object pending_artifacts = state.attr("get")("artifacts");
    if (!truthy(pending_artifacts)) pending_artifacts = py::list();
    py::list reference_updates;
    py::dict aggregated_metadata_delta;
    py::list total_tools_token_usage;

    // Built at every visit, so tools registered between visits are found; a
    // later tool of one name replaces an earlier one.
    py::dict tool_map;
    for (py::handle tool : self.attr("resolved_tools"_n)) tool_map[tool.attr("name"_n)] = tool;

    py::object run_single_tool_call = self.attr("_run_single_tool_call"_n);
    py::object accumulate = self.attr("_accumulate_tool_result"_n);
    auto call = [&](py::handle tool_call) {
        return rt::call(run_single_tool_call, {},
                        {{"tool_map", tool_map}, {"tool_call", tool_call}, {"config", config}, {"state", state},
                         {"pending_artifacts", pending_artifacts}});
    };
    auto fold = [&](py::handle tool_result) {
        rt::call(accumulate, {tool_result, tool_messages, pending_artifacts, aggregated_metadata_delta,
                              reference_updates, total_tools_token_usage});
    };

    py::list tool_calls = new_list(last_message.attr("tool_calls"));
    if (PyList_GET_SIZE(tool_calls.ptr()) == 1) {
        // Nothing to run beside it: a task of its own would only add event
        // loop turns.
        py::object tool_result = co_await call(tool_calls[0]);
        fold(tool_result);
    } else {
        py::object create_task = asyncio.attr("create_task");
        py::list waiting;
        waiting.append(py::list());
        waiting.append(py::none());
        py::list finished = waiting[0];
        py::object done_callback = rt::local_function(a, "on_call_done", {Param("task")}, on_call_done, py::none(),
                                                      waiting);
        py::list tasks;
        for (py::handle tool_call : tool_calls) {
            py::object task = create_task(call(tool_call));
            task.attr("add_done_callback")(done_callback);
            tasks.append(task);
        }

        std::optional<py::error_already_set> failure;
        try {
            for (Py_ssize_t folded = 0, count = PyList_GET_SIZE(tasks.ptr()); folded < count; ++folded) {
                if (folded == PyList_GET_SIZE(finished.ptr())) {
                    py::object waiter = asyncio.attr("get_running_loop")().attr("create_future")();
                    waiting[1] = waiter;
                    co_await waiter;
                    waiting[1] = py::none();
                }
                fold(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(finished.ptr(), folded)).attr("result")());
            }
        } catch (py::error_already_set& e) {
            failure = e;
        }
        if (failure) {
            // A closed coroutine may not await again; it only asks the tasks to stop.
            if (failure->matches(PyExc_GeneratorExit)) {
                for (py::handle task : tasks) task.attr("cancel")();
            } else {
                co_await stop_tasks(asyncio, tasks);
            }
            throw *failure;
        }
    }

    py::dict update = rt::call_method(self, "_build_tool_state_updates"_n, tool_messages, pending_artifacts,
                                      reference_updates, aggregated_metadata_delta, total_tools_token_usage);
    merge_metadata_into_state(state, update);
    co_return update;
}

py::object accumulate_tool_result(Args& a) {
    py::object result = a[1];
    py::object tool_messages = a[2], pending_artifacts = a[3], aggregated_metadata_delta = a[4];
    py::object reference_updates = a[5], total_tools_token_usage = a[6];

    py::object messages = result.attr("messages"_n);
    if (truthy(messages)) tool_messages.attr("extend"_n)(messages);
    // A list that is the pending list itself already holds its artifacts.
    py::object artifacts = result.attr("artifacts"_n);
    if (truthy(artifacts) && !artifacts.is(pending_artifacts)) pending_artifacts.attr("extend"_n)(artifacts);
    py::object delta = result.attr("metadata_delta"_n);
    if (truthy(delta)) aggregated_metadata_delta.attr("update"_n)(delta);
    py::object usage = result.attr("step_usage"_n);
    if (truthy(usage)) total_tools_token_usage.attr("append"_n)(usage);
    py::object references = result.attr("references"_n);
    if (truthy(references)) reference_updates.attr("extend"_n)(references);
    return py::none();
}

py::object build_tool_state_updates(Args& a) {
    py::object self = a[0];
    py::object tool_messages = a[1], pending_artifacts = a[2], reference_updates = a[3];
    py::object aggregated_metadata_delta = a[4], total_tools_token_usage = a[5];

    py::dict updates;
    updates["messages"] = tool_messages;
    updates["artifacts"] = pending_artifacts;
    if (truthy(reference_updates)) updates["references"] = reference_updates;

    // Sub-agents' previous step ids travel on the tool messages, not in the
    // run's metadata.
    py::object metadata = aggregated_metadata_delta;
    py::str previous("previous_step_ids");
    if (contains(metadata, previous)) {
        py::dict rest;
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(metadata)) {
            if (!base_langgraph_agent::equals(key, previous)) rest[key] = value;
        }
        metadata = rest;
    }
    if (truthy(metadata)) updates["metadata"] = metadata;

    py::object usage = rt::call_method(self, "_process_tool_usage"_n, total_tools_token_usage);
    if (truthy(usage)) updates[a.global("TOTAL_USAGE_KEY")] = usage;
    return updates;
}

py::object process_tool_usage(Args& a) {
    py::object usages = a[1];
    if (!truthy(usages)) return py::none();
    return a.global("reduce")(a.global("add_usage_metadata"), usages, py::none());
}

}  // namespace

void define_tool_node(rt::ClassBuilder& c) {
    py::object g = c.globals();
    Types t = types(c);
    py::object usages_t = t.list[t.usage];
    c.def("_execute_tool_calls",
          {Param("self"), Param("last_message").ann(g["AIMessage"]), Param("state").ann(t.dict_str_any),
           Param("config").ann(t.opt_dict_str_any)},
          execute_tool_calls,
          "Execute the tool calls of the message concurrently and aggregate their results into one state\n"
          "update.",
          t.dict_str_any);
    c.def("_accumulate_tool_result",
          {Param("self"), Param("tool_result").ann(t.Any), Param("tool_messages").ann(t.tool_messages),
           Param("pending_artifacts").ann(t.artifacts), Param("aggregated_metadata_delta").ann(t.dict_str_any),
           Param("reference_updates").ann(t.chunks), Param("total_tools_token_usage").ann(usages_t)},
          accumulate_tool_result, "Accumulate the results of a single tool call.", py::none());
    c.def("_build_tool_state_updates",
          {Param("self"), Param("tool_messages").ann(t.tool_messages), Param("pending_artifacts").ann(t.artifacts),
           Param("reference_updates").ann(t.chunks), Param("aggregated_metadata_delta").ann(t.dict_str_any),
           Param("total_tools_token_usage").ann(usages_t)},
          build_tool_state_updates, "Build the state update from the accumulated tool results.", t.dict_str_any);
}

void define_tool_usage(rt::ClassBuilder& c) {
    Types t = types(c);
    c.def("_process_tool_usage", {Param("self"), Param("total_tools_token_usage").ann(t.list[t.usage])},
          process_tool_usage, "Accumulate the token usage maps of the tools; None when there are none.",
          t.opt_usage);
}

}  // namespace vesk_agents::agent::langgraph_react_agent
