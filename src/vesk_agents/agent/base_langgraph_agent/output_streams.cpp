// BaseLangGraphAgent: the output stream of arun_stream. With an LM invoker the
// agent's own arun runs as a background task and the stream passes on what
// the invoker emits into the run's event emitter; otherwise the stream reads
// the compiled graph's own event stream.
#include "groups.hpp"
#include "run_input.hpp"
#include "vesk_agents/utils/message_text.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

namespace {

using rt::Args;
using rt::Param;

py::object log_error(const Args& a, py::handle message) { return a.global("logger").attr("error")(message); }

py::object stream_error_item(py::handle error) {
    py::dict item;
    item["error"] = cat("Streaming failed: ", error);
    return item;
}

// f(query=..., event_emitter=..., **kwargs), refusing a keyword given twice
// as the interpreter does.
py::dict run_keywords(py::handle function, py::handle query, py::handle emitter, const py::dict& kwargs) {
    py::dict keywords;
    keywords["query"] = query;
    keywords["event_emitter"] = emitter;
    for (auto [key, value] : kwargs) {
        if (keywords.contains(key)) {
            raise_text(PyExc_TypeError, cat(attr_or_none(function, "__module__"), ".",
                                            attr_or_none(function, "__qualname__"),
                                            "() got multiple values for keyword argument '", key, "'"));
        }
        keywords[key] = value;
    }
    return keywords;
}

// The background run of the invoker road: the emitter is closed however the
// run ends (completed, failed or cancelled), which ends the handler's stream;
// the task then ends the way the run did.
rt::Coro run_and_cleanup(py::object self, py::object query, py::object emitter, py::dict kwargs) {
    std::exception_ptr failure;
    try {
        py::object arun = self.attr("arun");
        co_await arun(**run_keywords(arun, query, emitter, kwargs));
    } catch (...) {
        failure = rt::caught();
    }
    co_await emitter.attr("close")();
    if (failure) std::rethrow_exception(failure);
    co_return py::none();
}

rt::AsyncGen stream_with_lm_invoker(Args a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    py::object handler = a.global("StreamEventHandler")(py::arg("name") = cat(self.attr("name"), "_StreamHandler"));
    py::list handlers;
    handlers.append(handler);
    py::object emitter = a.global("EventEmitter")(py::arg("handlers") = handlers);
    py::object task = a.global("asyncio").attr("create_task")(rt::coroutine_object(
        run_and_cleanup(self, query, emitter, kwargs),
        "BaseLangGraphAgent._stream_with_lm_invoker.<locals>.run_and_cleanup"));
    // The loop keeps only a weak reference to a task: hold it until it ends,
    // also when the consumer stops reading early.
    rt::keep_task(task);

    // A failure of the reading or of the run ends in the failure item. A
    // consumer that closes the stream or is cancelled leaves the run alone:
    // it goes on to its end, saves its memory and closes the emitter; only
    // the handler's stream is closed before that passes on.
    std::exception_ptr stopped;
    py::object texts;
    try {
        py::object json_loads = a.global("json").attr("loads");
        texts = rt::aiter(handler.attr("stream")());
        while (true) {
            py::object step = co_await rt::anext(texts);
            if (step.is(rt::exhausted())) break;
            py::object value = json_loads(step).attr("get")("value", "");
            if (!truthy(value)) continue;
            if (PyUnicode_Check(value.ptr()) || PyDict_Check(value.ptr())) co_yield value;
        }
        // The run's task takes this stream's cancellation while it is awaited.
        rt::CancelWatch watch;
        co_await task;
        watch.check();
    } catch (...) {
        stopped = rt::caught();
    }
    if (!stopped) co_return;
    if (texts) co_await rt::aclose(texts);
    py::error_already_set failure = ordinary_failure(stopped);

    // Stop the run if it still goes, make sure the emitter is closed, and let
    // a failed run's own error out.
    task.attr("cancel")();
    co_await emitter.attr("close")();
    std::optional<py::error_already_set> run_error;
    try {
        co_await task;
    } catch (py::error_already_set& e) {
        if (!rt::is_cancelled(e)) run_error = e;
    }
    if (run_error) throw *run_error;
    log_error(a, agent_text(self, "Error during LM Invoker streaming: ", failure.value()));
    co_yield stream_error_item(failure.value());
    co_return;
}

py::object process_langgraph_event(Args& a) {
    py::object event = a[1];
    py::object kind = event.attr("get")("event");
    py::object data = event.attr("get")("data");
    if (equals(kind, py::str("on_chat_model_stream")) && truthy(data)) {
        py::object chunk = data.attr("get")("chunk");
        if (chunk.is_none() || !has_attr(chunk, rt::name("content"))) return py::none();
        // Content blocks stream their text; a reasoning block streams nothing.
        py::object content = vesk::message_text::content_text(chunk.attr("content"));
        return truthy(content) ? content : py::none();
    }
    if (equals(kind, py::str("on_tool_end")) && truthy(data)) {
        py::object output = data.attr("get")("output");
        if (!truthy(output)) return py::none();
        py::dict item;
        item["tool_output"] = py::str(output);
        return item;
    }
    return py::none();
}

// The end of the graph's own run (not of one of its nodes) carries the
// final state.
bool is_graph_end(py::handle event) {
    if (!PyDict_Check(event.ptr())) return false;
    py::dict e = py::reinterpret_borrow<py::dict>(event);
    if (!e.contains("event") || !equals(e["event"], py::str("on_chain_end"))) return false;
    if (!e.contains("parent_ids")) return false;
    py::object parents = e["parent_ids"];
    return PyList_Check(parents.ptr()) && PyList_GET_SIZE(parents.ptr()) == 0;
}

py::object graph_end_output(py::handle event) {
    py::object data = py::reinterpret_borrow<py::dict>(event).attr("get")("data");
    if (!PyDict_Check(data.ptr())) return py::none();
    return data.attr("get")("output");
}

// Saves a completed graph-road stream as arun saves a run: the caller's
// query and the subclass's answer for the final state.
rt::Coro save_streamed_exchange(py::object logger, py::object self, py::object query, py::object final_state,
                                py::object memory_user_id) {
    try {
        if (!truthy(self.attr("_memory_enabled")())) co_return py::none();
        py::object output = self.attr("_format_graph_output")(final_state);
        if (PyUnicode_Check(output.ptr()) && equals(output, py::str(kNoOutputText))) co_return py::none();
        co_await memory_save_exchange(self, query, output, memory_user_id);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        logger.attr("debug")(cat("Memory: save_interaction ignored error: ", e.value()));
    }
    co_return py::none();
}

rt::AsyncGen stream_with_langgraph(Args a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    py::object memory_user_id = kwarg_or_none(kwargs, "memory_user_id");
    py::object augmented = co_await memory_augmented_query(self, query, memory_user_id);
    RunInput run = prepare_run(self, augmented, kwargs);
    py::object graph_input = run.graph_input, config = run.config;

    std::exception_ptr stopped;
    py::object final_state, events;
    try {
        events = rt::aiter(self.attr("_compiled_graph").attr("astream_events")(
            graph_input, py::arg("config") = config, py::arg("version") = "v2"));
        while (true) {
            // A cancellation a sub-agent's graph stream spent at its end
            // (rt::CancelWatch) comes out here at the latest.
            rt::CancelWatch watch;
            py::object event = co_await rt::anext(events);
            watch.check();
            if (event.is(rt::exhausted())) break;
            if (is_graph_end(event)) final_state = graph_end_output(event);
            py::object chunk = self.attr("_process_langgraph_event")(event);
            if (!chunk.is_none()) co_yield chunk;
        }
    } catch (...) {
        stopped = rt::caught();
    }
    if (stopped) {
        // The graph's run ends (its tasks and tools cancelled) before
        // anything that stopped the loop passes on.
        if (events) co_await rt::aclose(events);
        py::error_already_set failure = ordinary_failure(stopped);
        log_error(a, agent_text(self, "Error during graph streaming: ", failure.value()));
        co_yield stream_error_item(failure.value());
        co_return;
    }
    if (final_state && !final_state.is_none()) {
        co_await save_streamed_exchange(a.global("logger"), self, query, final_state, memory_user_id);
    }
    co_return;
}

rt::AsyncGen arun_stream_inner(Args a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    bool has_invoker = truthy(attr_or_none(self, "lm_invoker"));
    RT_YIELD_ALL(self.attr(has_invoker ? "_stream_with_lm_invoker" : "_stream_with_langgraph")(query, **kwargs));
    co_return;
}

rt::AsyncGen arun_stream(Args a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    if (truthy(self.attr("mcp_config"))) co_await self.attr("_register_mcp_tools")();
    RT_YIELD_ALL(self.attr("_arun_stream")(query, **kwargs));
    co_return;
}

py::object chunk_stream_type(const rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, g["Any"])];
    py::object chunk_t = rt::import("typing").attr("Union")[py::make_tuple(str_t, dict_str_any)];
    return g["AsyncGenerator"][py::make_tuple(chunk_t, py::none())];
}

rt::Params query_params(const rt::ClassBuilder& c) {
    return {Param("self"), Param("query").ann(rt::type(PyUnicode_Type)),
            rt::starstar("kwargs").ann(c.globals()["Any"])};
}

}  // namespace

void define_invoker_stream(rt::ClassBuilder& c) {
    c.def("_stream_with_lm_invoker", query_params(c), stream_with_lm_invoker,
          "Stream the output that the LM invoker emits while arun runs as a background task.",
          chunk_stream_type(c));
}

void define_event_processing(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, g["Any"])];
    c.def("_process_langgraph_event", {Param("self"), Param("event").ann(dict_str_any)}, process_langgraph_event,
          "Turn one graph event into an output chunk: model tokens as text, a finished tool's output as\n"
          "{\"tool_output\": text}; None for every other event.",
          g["Optional"][rt::import("typing").attr("Union")[py::make_tuple(str_t, dict_str_any)]]);
}

void define_output_streams(rt::ClassBuilder& c) {
    c.def("_stream_with_langgraph", query_params(c), stream_with_langgraph,
          "Stream model tokens and tool outputs from the compiled graph's event stream.", chunk_stream_type(c));
    c.def("arun_stream", query_params(c), arun_stream,
          "Answer one query as a stream of output chunks: texts and small dictionaries.\n\n"
          "Loads the tools of configured MCP servers first. A failure while reading ends the stream with\n"
          "{\"error\": \"Streaming failed: ...\"}.\n\n"
          VESK_GRAPH_RUN_KEYWORDS_DOC,
          chunk_stream_type(c));
    c.def("_arun_stream", query_params(c), arun_stream_inner,
          "Stream through the LM invoker when the agent has one, else through the graph's event stream.",
          chunk_stream_type(c));
}

}  // namespace vesk_agents::agent::base_langgraph_agent
