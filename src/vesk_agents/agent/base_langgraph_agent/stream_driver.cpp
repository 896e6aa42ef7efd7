// BaseLangGraphAgent: the driver of the typed event stream, arun_a2a_stream.
// Nested async generators, all run by the task that pulls the public stream,
// one step per requested item: the public stream (MCP registration and its
// error handling), the inner stream (set-up, the guarded body, the failure
// item and the clean-up that always runs), the main process (the initial
// status, then the graph) and the item loop over the graph's values and
// custom stream modes.
#include "event_stream_groups.hpp"
#include "run_input.hpp"
#include "stream_steps.hpp"
#include "vesk_agents/utils/message_text.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

namespace {

using rt::Args;
using rt::Param;

// ---------------------------------------------------------------- public stream

rt::AsyncGen arun_a2a_stream(Args a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    if (!truthy(self.attr("mcp_config"_n))) {
        // No handler on this road: whatever the inner stream raises reaches
        // the consumer as it is.
        RT_YIELD_ALL(self.attr("_arun_a2a_stream"_n)(query, **kwargs));
        co_return;
    }

    bool ended = false;
    py::object failure_text;
    try {
        co_await self.attr("_register_mcp_tools"_n)();
        RT_YIELD_ALL(self.attr("_arun_a2a_stream"_n)(query, **kwargs));
    } catch (py::error_already_set& e) {
        py::object logger = a.global("logger");
        if (e.matches(PyExc_GeneratorExit)) {
            // The consumer closed the stream at one of its items; the MCP
            // client's own clean-up follows.
            logger.attr("info"_n)("A2A stream closed by client. MCP cleanup handled.");
            ended = true;
        } else if (e.matches(PyExc_RuntimeError)) {
            py::str text = py::str(e.value());
            if (!contains(text, "Attempted to exit cancel scope"_n)) throw;
            // The MCP library can fail to exit its cancel scope when the
            // stream ends on another task; the stream itself is complete.
            logger.attr("warning"_n)("Known issue in MCP library during cleanup, suppressing error: %s", e.value());
            ended = true;
        } else if (!rt::is_exception(e)) {
            throw;
        } else {
            rt::Handling h(e);
            failure_text = py::str(e.value());
            logger.attr("error"_n)(cat("Error during A2A stream: ", failure_text), py::arg("exc_info") = true);
        }
    }
    if (ended || !failure_text) co_return;
    py::dict item;
    item["status"_n] = "failed"_n;
    item["content"_n] = cat("MCP Error: ", failure_text);
    co_yield item;
    co_return;
}

// ---------------------------------------------------------------- inner stream

py::object handle_stream_item(Args& a) {
    py::object self = a[0], item = a[1], pending = a[2], seen = a[3], count = a[4];
    auto [mode, data] = unpack_pair(item);
    py::object modes = a.global("StreamMode");
    if (equals(mode, modes.attr("CUSTOM"_n))) {
        // A ready event written inside the graph: passed on as it is.
        py::list events;
        if (truthy(self.attr("_should_yield_a2a_event"_n)(data))) events.append(data);
        return py::make_tuple(events, false, count);
    }
    if (equals(mode, modes.attr("VALUES"_n))) {
        Triple r = unpack_triple(self.attr("_process_a2a_stream_item"_n)(data, pending, seen, count));
        return py::make_tuple(r.first, r.second, r.third);
    }
    return py::make_tuple(py::list(), false, count);
}

// A stream's context once its query is augmented with memories.
py::object streaming_context(const Args& a, py::handle self, py::handle query, py::handle augmented,
                             py::handle memory_user_id, const py::dict& kwargs) {
    RunInput run = prepare_run(self, augmented, kwargs);
    auto [thread_id, token] = unpack_pair(self.attr("_setup_thread_context"_n)(run.config));
    return a.global("_StreamingContext")(py::arg("original_query") = query, py::arg("augmented_query") = augmented,
                                         py::arg("graph_input") = run.graph_input, py::arg("config") = run.config,
                                         py::arg("memory_user_id") = memory_user_id,
                                         py::arg("current_thread_id") = thread_id, py::arg("token") = token);
}

py::object initialize_streaming_context(Args& a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    py::object memory_user_id = kwarg_or_none(kwargs, "memory_user_id");
    auto [augmented, hits] =
        unpack_pair(self.attr("_augment_query_with_memory"_n)(query, py::arg("memory_user_id") = memory_user_id));
    return streaming_context(a, self, query, augmented, memory_user_id, kwargs);
}

// Whether the agent's class, or a class between it and the base, defines its
// own _initialize_streaming_context.
bool sets_up_its_own_stream(const Args& a, py::handle self) {
    py::str name("_initialize_streaming_context");
    py::object own = a.global("BaseLangGraphAgent").attr("__dict__")[name];
    for (py::handle klass : py::reinterpret_borrow<py::tuple>(Py_TYPE(self.ptr())->tp_mro)) {
        py::object defined = klass.attr("__dict__");
        if (PyMapping_HasKey(defined.ptr(), name.ptr())) return !py::object(defined[name]).is(own);
    }
    return false;
}

rt::AsyncGen arun_a2a_stream_inner(Args a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    // Outside the guard: a stream that cannot be set up has nothing to clean up.
    // The package's own set-up is _initialize_streaming_context's in two
    // steps, so that the memory search can wait on its service off the loop;
    // a subclass that sets up the stream itself is called as it is.
    py::object context;
    if (sets_up_its_own_stream(a, self)) {
        context = self.attr("_initialize_streaming_context"_n)(query, **kwargs);
    } else {
        py::object memory_user_id = kwarg_or_none(kwargs, "memory_user_id");
        py::object augmented = co_await memory_augmented_query(self, query, memory_user_id);
        context = streaming_context(a, self, query, augmented, memory_user_id, kwargs);
    }

    std::exception_ptr escaped;
    std::optional<py::error_already_set> failure;
    try {
        RT_YIELD_ALL(self.attr("_handle_streaming_process"_n)(context));
        co_await call_memory_hook(self, self.attr("_persist_memory_if_needed"_n), py::make_tuple(context), py::dict());
        RT_YIELD_ALL(self.attr("_ensure_final_completion"_n)(context));
    } catch (py::error_already_set& e) {
        // Closing the stream and cancelling its task are no failures: they
        // pass, after the clean-up.
        if (rt::is_exception(e)) {
            failure = e;
        } else {
            escaped = std::current_exception();
        }
    } catch (...) {
        escaped = rt::caught();
    }
    if (failure) {
        try {
            RT_YIELD_ALL(self.attr("_handle_streaming_error"_n)(context, failure->value()));
        } catch (...) {
            escaped = rt::caught();
        }
        failure.reset();
    }
    self.attr("_cleanup_thread_context"_n)(context.attr("current_thread_id"_n), context.attr("token"_n));
    if (escaped) std::rethrow_exception(escaped);
    co_return;
}

rt::AsyncGen handle_streaming_process(Args a) {
    py::object self = a[0], context = a[1];
    co_yield self.attr("_create_initial_status_event"_n)();
    // The graph starts only when the item after the initial status is asked for.
    RT_YIELD_ALL(self.attr("_process_streaming_items"_n)(context));
    co_return;
}

py::object create_initial_status_event(Args& a) {
    py::object self = a[0];
    py::object event = self.attr("_create_a2a_event"_n)(
        py::arg("event_type") = event_type(a, "STATUS_UPDATE"),
        py::arg("content") = a.global("DefaultStepMessages").attr("EN"_n).attr("value"_n));
    // The thread's first tool call links to this step.
    try {
        py::object thread_id = rt::context_value(a.global("_THREAD_ID_CVAR"));
        if (truthy(thread_id)) {
            py::object metadata = get_or(event, "metadata", py::dict());
            py::object step_id = get_or_none(metadata, "step_id");
            if (truthy(step_id)) {
                stream_steps::steps_by_thread(a.global("_STREAM_STEPS_CVAR"), self, thread_id,
                                              "_last_status_step_id_by_thread")[thread_id] = py::str(step_id);
            }
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
    return event;
}

// artifacts[0:0] = taken, for the artifacts of events never yielded.
void put_back_artifacts(py::handle pending, const py::list& events, std::size_t from) {
    py::list taken;
    for (std::size_t i = from; i < py::len(events); ++i) {
        py::object artifacts = get_or_none(events[i], "artifacts");
        if (PyList_Check(artifacts.ptr())) taken.attr("extend"_n)(artifacts);
    }
    if (py::len(taken) == 0) return;
    PyObject* front = PySlice_New(py::int_(0).ptr(), py::int_(0).ptr(), nullptr);
    if (!front) throw py::error_already_set();
    int r = PyObject_SetItem(pending.ptr(), front, taken.ptr());
    Py_DECREF(front);
    if (r < 0) throw py::error_already_set();
}

// The model message that ends a snapshot's new messages when it may be the
// run's answer: text that asks for no tool and whose finish reason does not
// already make it the final response. Whether the graph ends after it shows
// only with the next item; None when the snapshot ends otherwise.
py::object open_answer(const Args& a, py::handle self, py::handle snapshot, py::handle count) {
    if (!PyDict_Check(snapshot.ptr())) return py::none();
    PyObject* found = PyDict_GetItemWithError(snapshot.ptr(), "messages"_n.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::handle messages(found);
    if (!PyList_Check(messages.ptr()) || !PyLong_Check(count.ptr())) return py::none();
    Py_ssize_t size = PyList_GET_SIZE(messages.ptr());
    if (size == 0 || size <= count.cast<Py_ssize_t>()) return py::none();
    py::object last = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(messages.ptr(), size - 1));
    if (!is_instance(last, a.global("AIMessage")) || truthy(last.attr("tool_calls"_n))) return py::none();
    if (!truthy(vesk::message_text::content_text(last.attr("content"_n)))) return py::none();
    if (truthy(self.attr("_is_final_response"_n)(last))) return py::none();
    return last;
}

// The last message of a snapshot's list; a null handle when it has none.
py::handle last_message(py::handle snapshot) {
    if (!PyDict_Check(snapshot.ptr())) return py::handle();
    PyObject* messages = PyDict_GetItemWithError(snapshot.ptr(), "messages"_n.ptr());
    if (!messages && PyErr_Occurred()) throw py::error_already_set();
    if (!messages || !PyList_Check(messages) || PyList_GET_SIZE(messages) == 0) return py::handle();
    return PyList_GET_ITEM(messages, PyList_GET_SIZE(messages) - 1);
}

// A thread continued from a checkpoint starts with the messages of its
// earlier runs: they are that history, not events of this run.
rt::Coro messages_before_run(py::object graph, py::object config) {
    if (!writes_checkpoints(graph)) co_return py::int_(0);
    py::object state = co_await graph.attr("aget_state"_n)(config);
    py::object values = attr_or_none(state, "values");
    py::object messages = PyDict_Check(values.ptr()) ? values.attr("get"_n)("messages") : py::none();
    co_return py::int_(PyList_Check(messages.ptr()) ? py::len(messages) : 0);
}

// Runs _handle_stream_item with `ending` marked as the message after which
// the graph ended, so that its event is the final response.
py::object handle_item_ending_with(const Args& a, py::handle self, py::handle item, py::handle context,
                                   py::handle ending) {
    py::object marker = a.global("_RUN_ENDING_MESSAGE_CVAR");
    PyObject* token = nullptr;
    if (!ending.is_none()) {
        token = PyContextVar_Set(marker.ptr(), ending.ptr());
        if (!token) throw py::error_already_set();
    }
    struct Reset {
        PyObject* var;
        PyObject* token;
        ~Reset() {
            if (!token) return;
            PyContextVar_Reset(var, token);
            Py_DECREF(token);
        }
    } reset{marker.ptr(), token};
    return self.attr("_handle_stream_item"_n)(item, context.attr("pending_artifacts"_n),
                                              context.attr("seen_artifact_hashes"_n),
                                              context.attr("processed_message_count"_n));
}

rt::AsyncGen process_streaming_items(Args a) {
    py::object self = a[0], context = a[1];
    py::object modes = a.global("StreamMode");
    py::object values_mode = modes.attr("VALUES"_n);
    py::list stream_mode;
    stream_mode.append(values_mode);
    stream_mode.append(modes.attr("CUSTOM"_n));
    py::object graph = self.attr("_compiled_graph"_n);
    py::object before = co_await messages_before_run(graph, context.attr("config"_n));
    if (truthy(before)) context.attr("processed_message_count"_n) = before;
    py::object items = rt::aiter(graph.attr("astream"_n)(
        context.attr("graph_input"_n), py::arg("config") = context.attr("config"_n),
        py::arg("stream_mode") = stream_mode));
    std::exception_ptr stopped;
    try {
        // A snapshot that ends with model text asking for no tool waits for the
        // next item: when the graph ends after it, that text is the run's answer
        // (the final response); when the graph goes on, it was text between steps
        // (a content chunk). Custom items pass meanwhile.
        py::object held = py::none(), held_answer = py::none();
        py::handle end = rt::exhausted();
        for (bool ended = false; !ended;) {
            // LangGraph ends its stream by cancelling a task of its own and
            // awaiting it under suppress(CancelledError): a cancellation of
            // this task that arrives meanwhile is spent there (rt::CancelWatch).
            rt::CancelWatch watch;
            py::object item = co_await rt::anext(items);
            watch.check();
            ended = item.is(end);
            py::list ready;  // the items to turn into events now, in order
            py::object ending = py::none();
            if (ended) {
                if (!held.is_none()) {
                    ready.append(held);
                    ending = held_answer;
                }
            } else if (equals(item[py::int_(0)], values_mode)) {
                py::object snapshot = item[py::int_(1)];
                // The latest state, shallow: one new dictionary per graph step.
                context.attr("final_state"_n) = dict_copy(snapshot);
                // A later snapshot that still ends with the held text stands for
                // the held one (it holds the whole state); one with messages
                // after it sends the held text on as text between steps.
                if (!held.is_none() && !last_message(snapshot).is(held_answer)) ready.append(held);
                held = py::none();
                held_answer = py::none();
                py::object answer = open_answer(a, self, snapshot, context.attr("processed_message_count"_n));
                if (answer.is_none()) {
                    ready.append(item);
                } else {
                    held = item;
                    held_answer = answer;
                }
            } else {
                ready.append(item);
            }

            for (py::handle ready_item : ready) {
                bool values_item = equals(ready_item[py::int_(0)], values_mode);
                // At the end only the held snapshot is ready, and its text ends the run.
                Triple r = unpack_triple(handle_item_ending_with(a, self, ready_item, context, ending));
                context.attr("processed_message_count"_n) = r.third;
                py::list events = new_list(r.first);
                bool is_final = truthy(r.second);

                // Events of a snapshot may carry the pending artifacts: when they
                // are not yielded after all, the artifacts go back to the pending
                // list, so that the failure item still carries them.
                std::size_t delivered = 0;
                std::exception_ptr failed;
                try {
                    if (is_final) {
                        co_yield self.attr("_create_a2a_event"_n)(
                            py::arg("event_type") = event_type(a, "STATUS_UPDATE"),
                            py::arg("content") = a.global("FINAL_AGENT_THINKING_FINISHED_CONTENT"));
                        context.attr("final_event_yielded"_n) = true;
                    }
                    py::object capture = self.attr("_capture_final_content_if_needed"_n);
                    for (std::size_t i = 0; i < py::len(events); ++i) {
                        py::object event = events[i];
                        co_await call_memory_hook(self, capture, py::make_tuple(context, event), py::dict());
                        delivered = i + 1;
                        co_yield event;
                    }
                } catch (...) {
                    failed = rt::caught();
                }
                if (failed) {
                    if (values_item) put_back_artifacts(context.attr("pending_artifacts"_n), events, delivered);
                    std::rethrow_exception(failed);
                }
            }
        }
    } catch (...) {
        stopped = rt::caught();
    }
    // The graph's run ends (its tasks and tools cancelled) before anything
    // that stopped the loop passes on.
    if (stopped) {
        co_await rt::aclose(items);
        std::rethrow_exception(stopped);
    }
    co_return;
}

py::object stream_type(const rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object map_t = rt::type(PyDict_Type)[py::make_tuple(rt::type(PyUnicode_Type), g["Any"])];
    return g["AsyncGenerator"][py::make_tuple(map_t, py::none())];
}

}  // namespace

void define_stream_entry(rt::ClassBuilder& c) {
    c.def("arun_a2a_stream",
          {Param("self"), Param("query").ann(rt::type(PyUnicode_Type)), rt::starstar("kwargs").ann(c.globals()["Any"])},
          arun_a2a_stream,
          "Answer one query as a stream of typed events (A2AEvent dictionaries) with step metadata.\n\n"
          "Loads the tools of configured MCP servers first. The stream opens with a status event, passes on the\n"
          "tool calls, tool results and content of the graph's run, and ends with the final response; after a\n"
          "failure it ends with {\"status\": \"failed\", \"content\": \"Error: ...\"} instead.\n\n"
          VESK_GRAPH_RUN_KEYWORDS_DOC,
          stream_type(c));
}

void define_stream_driver(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Any = g["Any"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle int_t = rt::type(PyLong_Type);
    py::handle list_t = rt::type(PyList_Type);
    py::object event_t = g["A2AEvent"];
    py::object context_t = g["_StreamingContext"];
    py::object triple_t =
        rt::type(PyTuple_Type)[py::make_tuple(py::object(list_t[event_t]), rt::type(PyBool_Type), int_t)];
    py::object map_t = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    rt::Params query_params = {Param("self"), Param("query").ann(str_t), rt::starstar("kwargs").ann(Any)};

    c.def("_handle_stream_item",
          {Param("self"), Param("item").ann(rt::type(PyTuple_Type)), Param("pending_artifacts").ann(list_t),
           Param("seen_artifact_hashes").ann(rt::type(PySet_Type)), Param("processed_message_count").ann(int_t)},
          handle_stream_item,
          "Dispatch one item of the graph stream: a custom item is one ready event, a values item a state\n"
          "snapshot. Returns (events, whether one ends the run, the new processed-message count).",
          triple_t);
    c.def("_arun_a2a_stream", query_params, arun_a2a_stream_inner,
          "The typed event stream of one query, without MCP handling: set-up, events, memory, completion or\n"
          "the failure item, and the clean-up of the thread context in every case.",
          stream_type(c));
    c.def("_initialize_streaming_context", query_params, initialize_streaming_context,
          "Prepare one stream: memory-augmented query, graph input and configuration, thread context.",
          context_t);
    c.def("_handle_streaming_process", {Param("self"), Param("context").ann(context_t)}, handle_streaming_process,
          "Yield the initial status event, then the events of the graph's run.", stream_type(c));
    c.def("_create_initial_status_event", {Param("self")}, create_initial_status_event,
          "Build the status event that opens the stream, and record it as the thread's last status step.", map_t);
    c.def("_process_streaming_items", {Param("self"), Param("context").ann(context_t)}, process_streaming_items,
          "Run the graph in the values and custom stream modes and yield the events of each item.",
          stream_type(c));
}

}  // namespace vesk_agents::agent::base_langgraph_agent
