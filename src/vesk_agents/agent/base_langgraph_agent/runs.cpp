// BaseLangGraphAgent: single runs (run, arun, _arun), the graph configuration
// that carries a run's thread id, run metadata, and the rules that turn a
// final graph state into output text.
#include "groups.hpp"
#include "run_input.hpp"
#include "vesk_agents/utils/message_text.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

namespace {

using rt::Args;
using rt::Param;

py::object extract_metadata_from_kwargs(Args& a) {
    py::dict kwargs = a[1];
    if (kwargs.contains("metadata")) return kwargs["metadata"];
    return py::dict();
}

// list[-1] of a non-empty list.
py::object last_item(py::handle list) {
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), PyList_GET_SIZE(list.ptr()) - 1));
}

// The last message decides when there is one; an AI message's empty content
// is an answer too. Otherwise a text under "output". A message's content
// blocks give the text of their text blocks.
py::object extract_output_from_dict_state(Args& a) {
    py::object state = a[1];
    py::object messages = state.attr("get")("messages");
    py::object output = py::none();
    if (PyList_Check(messages.ptr()) && PyList_GET_SIZE(messages.ptr()) > 0) {
        py::object last = last_item(messages);
        if (is_instance(last, a.global("AIMessage"))) {
            py::object content = vesk::message_text::content_text(last.attr("content"));
            return truthy(content) ? content : py::str("");
        }
        py::object content = attr_or_none(last, "content");
        if (!content.is_none()) output = vesk::message_text::content_text(content);
    }
    if (output.is_none()) {
        py::object value = state.attr("get")("output");
        if (PyUnicode_Check(value.ptr())) output = value;
    }
    return output;
}

py::object extract_output_from_list_state(Args& a) {
    py::object list_state = a[1];
    if (!truthy(list_state)) return py::none();
    py::object last = list_state[py::int_(-1)];
    if (is_instance(last, a.global("AIMessage"))) return vesk::message_text::content_text(last.attr("content"));
    if (PyUnicode_Check(last.ptr())) return last;
    return py::none();
}

py::object extract_output_from_final_state(Args& a) {
    py::object self = a[0], state = a[1];
    py::object output = py::none();
    if (PyDict_Check(state.ptr())) {
        output = self.attr("_extract_output_from_dict_state")(state);
    } else if (PyUnicode_Check(state.ptr())) {
        output = state;
    } else if (PyList_Check(state.ptr())) {
        output = self.attr("_extract_output_from_list_state")(state);
    }
    if (output.is_none()) return py::str(kNoOutputText);
    return output;
}

// The caller's own configurable dictionary is used, not a copy: a generated
// thread id lands in it, so passing it again continues the same thread.
py::object create_graph_config(Args& a) {
    py::object self = a[0];
    py::dict kwargs = a[1];
    py::object configurable = kwargs.contains("configurable") ? py::object(kwargs["configurable"]) : py::dict();
    py::object key = self.attr("thread_id_key");
    if (!truthy(key)) key = py::str("thread_id");
    int present = PySequence_Contains(configurable.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 0) {
        py::object thread_id = py::str(a.global("uuid").attr("uuid4")());
        configurable[key] = thread_id;
        a.global("logger").attr("info")(agent_text(self, "Generated new thread ID: ", thread_id));
    }
    py::dict config;
    config["configurable"] = configurable;
    return config;
}

// asyncio.run on a fresh loop; a RuntimeError (the runner's refusal inside a
// running loop included) is reported once more as this agent's.
py::object run(Args& a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    py::object coroutine;
    try {
        coroutine = self.attr("arun")(query, **kwargs);
        return a.global("asyncio").attr("run")(coroutine);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        rt::Handling h(e);
        // A coroutine the runner refused would only warn that it was never
        // awaited; closing a finished one does nothing.
        if (coroutine && PyObject_HasAttrString(coroutine.ptr(), "close")) coroutine.attr("close")();
        raise_text_from(PyExc_RuntimeError, agent_text(self, "Error in sync 'run'. Original: ", e.value()), e);
    }
}

rt::Coro arun(Args a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    if (truthy(self.attr("mcp_config"))) co_await self.attr("_register_mcp_tools")();
    py::object result = co_await self.attr("_arun")(query, **kwargs);
    co_return result;
}

rt::Coro arun_inner(Args a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    py::object memory_user_id = kwarg_or_none(kwargs, "memory_user_id");
    py::object augmented = co_await memory_augmented_query(self, query, memory_user_id);
    RunInput run = prepare_run(self, augmented, kwargs);
    py::object graph_input = run.graph_input, config = run.config;

    std::optional<py::error_already_set> failure;
    py::object result;
    try {
        // A cancellation the graph's run absorbed (a tool's or a sub-agent's
        // task that ended normally when cancelled) ends the call all the same.
        rt::CancelWatch watch;
        py::object final_state =
            co_await self.attr("_compiled_graph").attr("ainvoke")(graph_input, py::arg("config") = config);
        watch.check();
        py::object output = self.attr("_format_graph_output")(final_state);
        // The fixed no-output text is the answer, but not a reply worth
        // remembering.
        bool no_output = PyUnicode_Check(output.ptr()) && equals(output, py::str(kNoOutputText));
        if (!no_output) {
            try {
                co_await memory_save_exchange(self, query, output, memory_user_id);
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
            }
        }
        py::dict run_result;
        run_result["output"] = output;
        run_result["full_final_state"] = final_state;
        result = std::move(run_result);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        failure = e;
    }
    if (failure) {
        rt::Handling h(*failure);
        a.global("logger").attr("error")(agent_text(self, "Error during graph execution: ", failure->value()));
        raise_text_from(PyExc_RuntimeError, agent_text(self, "Graph execution failed: ", failure->value()), *failure);
    }
    co_return result;
}

}  // namespace

void define_output_extraction(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Any = g["Any"];
    py::object Optional = g["Optional"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    c.def("_extract_metadata_from_kwargs", {Param("self"), rt::starstar("kwargs").ann(Any)},
          extract_metadata_from_kwargs, "Return the run's metadata keyword, or a new empty dictionary.",
          dict_str_any);
    c.def("_extract_output_from_dict_state", {Param("self"), Param("dict_state").ann(dict_str_any)},
          extract_output_from_dict_state, "Return the output held by a state dictionary, or None.",
          Optional[str_t]);
    c.def("_extract_output_from_list_state", {Param("self"), Param("list_state").ann(rt::type(PyList_Type))},
          extract_output_from_list_state, "Return the output held by a list state, or None.", Optional[str_t]);
    c.def("_extract_output_from_final_state", {Param("self"), Param("final_state_result").ann(Any)},
          extract_output_from_final_state,
          "Return the output of a final graph state, or a fixed error text when it holds none.", str_t);
}

void define_runs(rt::ClassBuilder& c) {
    py::object Any = c.globals()["Any"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    rt::Params params = {Param("self"), Param("query").ann(str_t), rt::starstar("kwargs").ann(Any)};
    c.def("run", params, run,
          "Run the agent on one query synchronously, on a new event loop.\n\n"
          "Cannot be called from inside a running event loop; use arun there.",
          dict_str_any);
    c.def("arun", params, arun,
          "Run the agent on one query and return {\"output\": ..., \"full_final_state\": ...}.\n\n"
          "Loads the tools of configured MCP servers first.\n\n"
          VESK_GRAPH_RUN_KEYWORDS_DOC,
          dict_str_any);
    c.def("_arun", params, arun_inner,
          "Run the graph on one query: memory augmentation, graph input and configuration, invocation,\n"
          "output and memory save.",
          dict_str_any);
}

void define_graph_config(rt::ClassBuilder& c) {
    py::object Any = c.globals()["Any"];
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(rt::type(PyUnicode_Type), Any)];
    c.def("_create_graph_config", {Param("self"), rt::starstar("kwargs").ann(Any)}, create_graph_config,
          "Return the graph configuration, {\"configurable\": ...}, with the run's thread id.", dict_str_any);
}

}  // namespace vesk_agents::agent::base_langgraph_agent
