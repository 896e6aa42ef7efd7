// LangGraphReactAgent: the graph. Node "agent" calls the model once per
// visit; with tools, a conditional edge sends the run to node "tools" while
// the model asks for tools and the step limit allows, and "tools" leads back
// to "agent". The node functions are made anew at every build and hold only
// the agent, so they always read its current attributes.
#include <optional>

#include "groups.hpp"

namespace vesk_agents::agent::langgraph_react_agent {

namespace {

using rt::Args;
using rt::Param;

// (state, config=None): the runtime passes the run configuration only to a
// parameter declared as RunnableConfig or Optional[RunnableConfig].
rt::Params node_params(const Args& a) {
    py::object any = a.global("Any");
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(rt::type(PyUnicode_Type), any)];
    py::object config_t =
        rt::import("typing").attr("Optional")[rt::import_from("langchain_core.runnables", "RunnableConfig")];
    return {Param("state").ann(dict_str_any), Param("config", py::none()).ann(config_t)};
}

py::object dict_str_any(const Args& a) {
    return rt::type(PyDict_Type)[py::make_tuple(rt::type(PyUnicode_Type), a.global("Any"))];
}

rt::Coro route_after_model(Args a) { co_return a.data()(a[0]); }

// The graph runtime runs a plain routing function in its thread pool, one
// thread round trip per model call; the same routing as the runtime would
// wrap it (traced, under its own name), but awaited on the event loop. A
// routing function that is a coroutine function already goes as it is.
py::object routing(const Args& a, py::object should_continue) {
    if (truthy(a.global("asyncio").attr("iscoroutinefunction")(should_continue))) return should_continue;
    py::object on_loop = rt::local_function(a, "should_continue", {Param("state")}, route_after_model,
                                            rt::type(PyUnicode_Type), should_continue);
    // Named after should_continue itself, as the runtime names what it wraps.
    return rt::call(rt::import_from("langgraph._internal._runnable", "RunnableCallable"), {should_continue, on_loop},
                    {{"trace", py::bool_(true)}});
}

py::object define_graph_impl(Args& a) {
    py::object self = a[0], builder = a[1];
    py::object end = a.global("END");
    py::object agent_node = self.attr("_create_agent_node")();
    py::object tool_node = self.attr("_create_tool_node_logic")();
    py::object should_continue = self.attr("_create_should_continue_logic")(end);

    builder.attr("add_node")("agent", agent_node);
    if (truthy(self.attr("resolved_tools"))) {
        builder.attr("add_node")("tools", tool_node);
        py::dict path_map;
        path_map["tools"] = py::str("tools");
        path_map[end] = end;
        builder.attr("add_conditional_edges")("agent", routing(a, should_continue), path_map);
        builder.attr("add_edge")("tools", "agent");
    } else {
        builder.attr("add_edge")("agent", end);
    }
    builder.attr("set_entry_point")("agent");
    return builder.attr("compile")(py::arg("checkpointer") = self.attr("checkpointer"));
}

// The names of the tools the tools node runs, found at each of its visits
// among the agent's resolved tools.
py::set tool_names(py::handle self) {
    py::set names;
    py::object tools = self.attr("resolved_tools"_n);
    if (!truthy(tools)) return names;  // None as well as empty: the graph has no tools node
    for (py::handle tool : tools) names.add(tool.attr("name"_n));
    return names;
}

// The tool message that stands for a call left without one. A call of one of
// the agent's tools was cut with its turn; a call of a tool the agent does
// not have was never run: an agent without tools ends its graph at the
// model's reply, and its tools node answers an unknown name in a turn that
// is not cut. (A call of one of its tools left by a turn that the step limit
// ended before the tools ran reads as cancelled too: nothing in the thread
// tells that turn from a cut one.)
py::object unanswered_call_message(const Args& a, py::handle call, bool cancelled) {
    py::object name = call.attr("get")("name", "");
    py::object id = call.attr("get")("id");
    py::str content = cancelled ? cat("Tool '", name, "' was cancelled and gave no result.")
                                : cat("Tool '", name, "' was not run and gave no result.");
    return a.global("ToolMessage")(py::arg("content") = content,
                                   py::arg("tool_call_id") = id.is_none() ? py::object(py::str("")) : id,
                                   py::arg("name") = name, py::arg("status") = "error");
}

// The history as chat APIs that pair tool calls with results accept it (an
// assistant message with tool calls must be followed by a tool message for
// each call): a turn cut while its tools ran, with a checkpointer, leaves
// the model's calls in the thread without results, and every later turn
// sends them; so does every turn of an agent without tools whose model asked
// for one. Each call without a tool message among those right after its AI
// message gets one that says what became of it, placed after them. The
// repair is made on what is sent, at every model call, rather than written
// into the stored state: it holds for every road into the graph (histories
// passed in or edited included) at no extra checkpoint round trip, and the
// thread keeps the record of what happened. The list is copied only when a
// call is unanswered.
py::object with_every_call_answered(const Args& a, py::handle self, py::object messages) {
    if (!PyList_Check(messages.ptr())) return messages;
    py::handle ai_type = a.global("AIMessage"), tool_type = a.global("ToolMessage");
    Py_ssize_t n = PyList_GET_SIZE(messages.ptr());
    py::list repaired;
    std::optional<py::set> known;  // the agent's tool names, read at the first unanswered call
    Py_ssize_t copied = 0;  // messages[:copied] are in `repaired`
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle message = PyList_GET_ITEM(messages.ptr(), i);
        if (!is_instance(message, ai_type)) continue;
        py::object calls = message.attr("tool_calls");
        if (!truthy(calls)) continue;
        py::set answered;
        Py_ssize_t after = i + 1;
        for (; after < n && is_instance(PyList_GET_ITEM(messages.ptr(), after), tool_type); ++after) {
            answered.add(py::handle(PyList_GET_ITEM(messages.ptr(), after)).attr("tool_call_id"));
        }
        py::list missing;
        for (py::handle call : calls) {
            if (answered.contains(call.attr("get")("id"))) continue;
            if (!known) known = tool_names(self);
            bool cancelled = known->contains(call.attr("get")("name", ""));
            missing.append(unanswered_call_message(a, call, cancelled));
        }
        if (py::len(missing) == 0) continue;
        for (; copied < after; ++copied) repaired.append(py::handle(PyList_GET_ITEM(messages.ptr(), copied)));
        for (py::handle m : missing) repaired.append(m);
        i = after - 1;
    }
    if (copied == 0) return messages;
    for (; copied < n; ++copied) repaired.append(py::handle(PyList_GET_ITEM(messages.ptr(), copied)));
    return repaired;
}

// The invoker is tested first: an agent holding both uses the invoker.
rt::Coro agent_node(Args a) {
    py::object self = a.data();
    py::object state = a[0], config = a[1];
    py::object messages = with_every_call_answered(a, self, state[py::str("messages")]);
    if (truthy(attr_or_none(self, "lm_invoker"))) {
        py::object update = co_await self.attr("_handle_lm_invoker_call")(messages, state, config);
        co_return update;
    }
    if (is_instance(attr_or_none(self, "model"), a.global("BaseChatModel"))) {
        py::object update = co_await self.attr("_handle_langchain_model_call")(messages, state, config);
        co_return update;
    }
    raise_text(PyExc_ValueError,
               agent_text(self, "No valid LMInvoker or LangChain model configured for ReAct agent node."));
}

py::object create_agent_node(Args& a) {
    return rt::local_function(a, "agent_node", node_params(a), agent_node, dict_str_any(a), a[0]);
}

// The last message of the state, or None when there are no messages.
py::object last_message(py::handle state) {
    py::object messages = state.attr("get")("messages");
    if (messages.is_none() || !truthy(messages)) return py::none();
    return messages[py::int_(-1)];
}

bool asks_for_tools(const Args& a, py::handle message) {
    return is_instance(message, a.global("AIMessage")) && truthy(message.attr("tool_calls"));
}

rt::Coro tool_node_logic(Args a) {
    py::object self = a.data();
    py::object state = a[0], config = a[1];
    if (!truthy(self.attr("resolved_tools"))) co_return py::dict();
    py::object last = last_message(state);
    if (last.is_none() || !asks_for_tools(a, last)) co_return py::dict();
    py::object update = co_await self.attr("_execute_tool_calls")(last, state, config);
    co_return update;
}

py::object create_tool_node_logic(Args& a) {
    return rt::local_function(a, "tool_node_logic", node_params(a), tool_node_logic, dict_str_any(a), a[0]);
}

// The end node, held by the function made for one graph build.
py::object should_continue(Args& a) {
    py::tuple closure = py::reinterpret_borrow<py::tuple>(a.data());
    py::object self = closure[0], end_node = closure[1];
    py::object state = a[0];
    py::object messages = state.attr("get")("messages", py::list());
    if (!truthy(messages)) return end_node;
    py::object last = messages[py::int_(-1)];
    if (truthy(state.attr("get")("is_last_step", false))) {
        a.global("logger").attr("debug")(agent_text(self, "Reached last step, ending execution"));
        return end_node;
    }
    if (asks_for_tools(a, last)) return py::str("tools");
    return end_node;
}

py::object create_should_continue_logic(Args& a) {
    return rt::local_function(a, "should_continue", {Param("state").ann(dict_str_any(a))}, should_continue,
                          rt::type(PyUnicode_Type), py::make_tuple(a[0], a[1]));
}

py::object node_function_type(const rt::ClassBuilder& c, const Types& t) {
    py::object g = c.globals();
    py::list args;
    args.append(t.dict_str_any);
    args.append(t.opt_dict_str_any);
    return g["Callable"][py::make_tuple(args, g["Awaitable"][t.dict_str_any])];
}

}  // namespace

void define_graph(rt::ClassBuilder& c) {
    py::object g = c.globals();
    Types t = types(c);
    py::object node_t = node_function_type(c, t);
    c.def("define_graph", {Param("self"), Param("graph_builder").ann(g["StateGraph"])}, define_graph_impl,
          "Define the ReAct graph on the builder and compile it with the agent's checkpointer.\n\n"
          "Node \"agent\" calls the model; with tools, node \"tools\" runs the tool calls and leads back to\n"
          "\"agent\", and the continuation rule decides after each model call.",
          g["CompiledStateGraph"]);
    c.def("_create_agent_node", {Param("self")}, create_agent_node,
          "Create the agent node agent_node(state, config=None), which calls the model and returns the new\n"
          "messages.",
          node_t);
    c.def("_create_tool_node_logic", {Param("self")}, create_tool_node_logic,
          "Create the tools node tool_node_logic(state, config=None), which executes the tool calls of the last\n"
          "model message with artifact separation and reference collection.",
          node_t);
}

void define_continuation(rt::ClassBuilder& c) {
    Types t = types(c);
    py::list args;
    args.append(t.dict_str_any);
    py::object fn_t = c.globals()["Callable"][py::make_tuple(args, t.str)];
    c.def("_create_should_continue_logic", {Param("self"), Param("end_node").ann(t.str)},
          create_should_continue_logic,
          "Create should_continue(state), which chooses \"tools\" while the last model message asks for tools\n"
          "and the run is not at its last step, else end_node.",
          fn_t);
}

}  // namespace vesk_agents::agent::langgraph_react_agent
