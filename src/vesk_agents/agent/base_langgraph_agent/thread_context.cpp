// BaseLangGraphAgent: the thread context of a typed event stream (its thread
// id in the context variable, the agent's per-thread step records), saving
// the exchange to memory from the stream, the fallback final response of a
// graph that gave none, and the failure item.
//
// A stream may run inside another stream's tool call under the same thread
// id (a sub-agent run under its parent's thread) and then shares its step
// counter. Each set-up therefore records what it started: the counter entry
// when the thread had none, and this agent's coordinator list when no other
// stream of this agent was running on the thread. Its clean-up takes down
// only that, so the enclosing stream keeps numbering where it was, and a
// thread's coordinator list ends with the outermost stream instead of
// growing for the agent's lifetime.
//
// Two streams of one agent may also run at once on one thread id, neither
// inside the other: two delegations to the same sub-agent in one model
// message, or two of the user's streams. Each keeps its own step records
// (stream_steps.hpp): the later set-up moves the earlier stream's entries of
// the agent's per-thread dictionaries into that stream's record, and a
// clean-up removes the agent's entries only while they are its own. A stream
// that is not nested in another one of its thread numbers its steps on its
// own too, also when its context shares the counter dictionary with another
// running stream of the thread (both copied from a context that held it).
//
// A stream dropped without being closed leaves its thread context in its
// consumer's context until the event loop's finaliser closes it, later, in a
// task of its own, where the context variables cannot be reset. A set-up of
// the same thread in that very context (an enclosing stream runs in another
// one: a sub-agent's tool call runs in a task of the graph's) takes such a
// left-over context down first, as its clean-up would have, so that the new
// stream numbers its steps afresh; the dropped stream's own clean-up then
// finds nothing left to do.
#include "event_stream_groups.hpp"
#include "stream_steps.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

namespace {

using rt::Args;
using rt::Param;
using namespace stream_steps;

py::object cvar_get(const Args& a, const char* var) { return rt::context_value(a.global(var)); }

// id(token)
py::object ownership_key(py::handle token) {
    return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(token.ptr()));
}

py::object thread_key(py::handle self) {
    py::object key = self.attr("thread_id_key"_n);
    return truthy(key) ? key : py::object(py::str("thread_id"));
}

// The context the code runs in (the one asyncio's task entered): what a
// stream's set-up changed there stays until reset in that same context.
py::object current_context() {
    PyObject* context = PyThreadState_Get()->context;
    if (!context) return py::none();
    return py::reinterpret_borrow<py::object>(context);
}

py::object at(py::handle record, Slot s) { return record[py::int_(static_cast<int>(s))]; }
void put(py::handle record, Slot s, py::handle value) { record[py::int_(static_cast<int>(s))] = value; }

// The records of the streams on `thread_id` that have not ended (or been
// taken down).
py::list running_streams(const Args& a, py::handle thread_id) {
    py::list running;
    for (auto [key, record] : py::reinterpret_borrow<py::dict>(a.global("_THREAD_CONTEXT_OWNERSHIP"))) {
        if (!truthy(at(record, kTakenDown)) && equals(at(record, kThread), thread_id)) running.append(record);
    }
    return running;
}

void remove_thread_entries(const Args& a, py::handle self, py::handle thread_id, py::handle record);

// The record of a stream whose clean-up ran: marked, so that no context that
// still holds it takes it for a running stream, and rid of its tokens and
// context, which may refer back to it through the context variable.
void end_record(py::handle record) {
    put(record, kTakenDown, py::bool_(true));
    for (Slot s : {kToken, kStepsToken, kContext}) put(record, s, py::none());
}

// token.var.reset(token), ignoring a token of another context or one used
// already: the value is then not this stream's to restore.
void reset_quietly(py::handle var, py::handle token) {
    if (token.is_none()) return;
    try {
        var.attr("reset"_n)(token);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
}

// Takes down, newest first, the thread contexts of `thread_id` that set-ups
// in the current context started and no clean-up has ended: left by streams
// dropped without being closed.
void take_down_dropped_streams(const Args& a, py::handle thread_id) {
    py::object context = current_context();
    if (context.is_none()) return;
    py::list dropped;
    for (py::handle owned : running_streams(a, thread_id)) {
        if (at(owned, kContext).is(context)) dropped.append(owned);
    }
    for (Py_ssize_t i = py::len(dropped) - 1; i >= 0; --i) {
        py::object owned = dropped[i];
        put(owned, kTakenDown, py::bool_(true));
        // A token the caller reset itself: the value is its own.
        reset_quietly(a.global("_THREAD_ID_CVAR"), at(owned, kToken));
        reset_quietly(a.global("_STREAM_STEPS_CVAR"), at(owned, kStepsToken));
        remove_thread_entries(a, at(owned, kAgent), thread_id, owned);
    }
}

// Another running stream of this agent on this thread holds the agent's
// entries: they move into its own record, and the agent's dictionaries are
// left to the stream being set up.
void keep_earlier_stream_apart(const py::list& running, py::handle self, py::handle thread_id) {
    for (py::handle record : running) {
        if (!at(record, kAgent).is(self) || !at(record, kOwnRecords).is_none()) continue;
        py::dict own;
        for (const char* name : kByThread) {
            py::object by_thread = self.attr(rt::name(name));
            py::dict entries;
            if (contains(by_thread, thread_id)) entries[thread_id] = by_thread.attr("pop"_n)(thread_id);
            own[rt::name(name)] = entries;
        }
        put(record, kOwnRecords, own);
    }
}

// Whether a running stream on this thread that does not enclose the one
// being set up numbers with this counter dictionary.
bool counter_in_use(const py::list& running, py::handle counters) {
    for (py::handle record : running) {
        if (at(record, kCounters).is(counters) && truthy(at(record, kOwnsCounter))) return true;
    }
    return false;
}

py::object setup_thread_context(Args& a) {
    py::object self = a[0], config = a[1];
    py::object thread_id = py::none();
    try {
        py::object configurable = get_or(config, "configurable", py::dict());
        py::object value = get_or_none(configurable, thread_key(self));
        if (truthy(value)) thread_id = py::str(value);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        thread_id = py::none();
    }
    if (thread_id.is_none()) return py::make_tuple(py::none(), py::none());

    take_down_dropped_streams(a, thread_id);
    py::object steps_var = a.global("_STREAM_STEPS_CVAR");
    py::object outer = cvar_get(a, "_STREAM_STEPS_CVAR");
    bool nested = !find_stream(steps_var, py::handle(), thread_id).is_none();
    py::list running = running_streams(a, thread_id);
    keep_earlier_stream_apart(running, self, thread_id);
    py::object token = a.global("_THREAD_ID_CVAR").attr("set"_n)(thread_id);
    py::object completed_by_thread = self.attr("_completed_tool_steps_by_thread"_n);
    bool owns_coordinator = !contains(completed_by_thread, thread_id);
    self.attr("_tool_parent_map_by_thread"_n)[thread_id] = py::dict();
    completed_by_thread[thread_id] = py::list();

    py::object counter_var = a.global("_STEP_COUNTER_CVAR");
    py::object counters = cvar_get(a, "_STEP_COUNTER_CVAR");
    if (counters.is_none()) {
        counters = py::dict();
        counter_var.attr("set"_n)(counters);
    } else if (!nested && contains(counters, thread_id) && counter_in_use(running, counters)) {
        // The entry is another running stream's: this one numbers on its own,
        // in a copy that only its context sees.
        counters = rt::type(PyDict_Type)(counters);
        counters.attr("pop"_n)(thread_id);
    }
    bool owns_counter = !contains(counters, thread_id);
    if (owns_counter) counters[thread_id] = py::int_(0);
    counter_var.attr("set"_n)(counters);

    // Tokens are not hashable: the entry is keyed by identity and keeps the
    // token itself, so that an id is never taken for another token's.
    py::list owned;
    for (int i = 0; i < kSlots; ++i) owned.append(py::none());
    put(owned, kToken, token);
    put(owned, kOwnsCounter, py::bool_(owns_counter));
    put(owned, kOwnsCoordinator, py::bool_(owns_coordinator));
    put(owned, kThread, thread_id);
    put(owned, kContext, current_context());
    put(owned, kAgent, self);
    put(owned, kOuter, outer);
    put(owned, kCounters, counters);
    put(owned, kTakenDown, py::bool_(false));
    put(owned, kStepsToken, steps_var.attr("set"_n)(owned));
    a.global("_THREAD_CONTEXT_OWNERSHIP")[ownership_key(token)] = owned;
    return py::make_tuple(thread_id, token);
}

// The record of `token`'s set-up, taken out of the registry; None for a
// token the set-up did not record (a caller's own).
py::object take_ownership(const Args& a, py::handle token) {
    if (token.is_none()) return py::none();
    py::object registry = a.global("_THREAD_CONTEXT_OWNERSHIP");
    py::object key = ownership_key(token);
    py::object owned = registry.attr("get"_n)(key);
    if (owned.is_none() || !same(at(owned, kToken), token)) return py::none();
    registry.attr("pop"_n)(key);
    return owned;
}

// Without a record (a caller's own token), the counter entry goes and the
// coordinator list stays. A stream whose entries moved into its record
// leaves the agent's dictionaries to the stream that holds them.
void remove_thread_entries(const Args& a, py::handle self, py::handle thread_id, py::handle record) {
    bool has_record = !record.is_none();
    bool shows_entries = !has_record || at(record, kOwnRecords).is_none();
    bool owns_counter = !has_record || truthy(at(record, kOwnsCounter));
    bool owns_coordinator = has_record && truthy(at(record, kOwnsCoordinator));
    py::object missing = py::none();
    if (shows_entries) {
        self.attr("_tool_parent_map_by_thread"_n).attr("pop"_n)(thread_id, missing);
        self.attr("_completed_tool_steps_by_thread"_n).attr("pop"_n)(thread_id, missing);
        self.attr("_last_status_step_id_by_thread"_n).attr("pop"_n)(thread_id, missing);
        if (owns_coordinator) {
            self.attr("_coordinator_completed_tool_steps_by_thread"_n).attr("pop"_n)(thread_id, missing);
        }
    }
    py::object counters = cvar_get(a, "_STEP_COUNTER_CVAR");
    py::object own_counters = has_record ? at(record, kCounters) : counters;
    if (owns_counter && truthy(own_counters)) own_counters.attr("pop"_n)(thread_id, missing);
    if (truthy(counters)) a.global("_STEP_COUNTER_CVAR").attr("set"_n)(counters);
}

py::object cleanup_thread_context(Args& a) {
    py::object self = a[0], thread_id = a[1], token = a[2];
    py::object owned = take_ownership(a, token);
    if (!owned.is_none() && truthy(at(owned, kTakenDown))) return py::none();
    std::exception_ptr removal_failed;
    try {
        if (truthy(thread_id)) remove_thread_entries(a, self, thread_id, owned);
    } catch (...) {
        removal_failed = rt::caught();
    }
    if (!owned.is_none()) {
        reset_quietly(a.global("_STREAM_STEPS_CVAR"), at(owned, kStepsToken));
        end_record(owned);
    }
    if (!token.is_none()) {
        try {
            a.global("_THREAD_ID_CVAR").attr("reset"_n)(token);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling h(e);
            // A stream finalised on another task resets from a context where
            // its token does not apply.
            if (e.matches(PyExc_ValueError)) {
                a.global("logger").attr("debug"_n)("Context variable token from different context, skipping reset: %s",
                                                 e.value());
            } else {
                log_with_traceback(a, "error", "Resetting _THREAD_ID_CVAR failed: %s", e);
            }
        }
    }
    if (removal_failed) std::rethrow_exception(removal_failed);
    return py::none();
}

py::object memory_user_label(py::handle self, py::handle context) {
    py::object user_id = context.attr("memory_user_id"_n);
    return truthy(user_id) ? user_id : py::object(self.attr("memory_agent_id"_n));
}

void log_persisting(const Args& a, py::handle self, py::handle context, const char* when, py::handle text) {
    try {
        std::string message = std::string("Agent '%s': A2A persisting memory ") + when +
                              " (len=%d) for user_id='%s'";
        a.global("logger").attr("info"_n)(message, self.attr("name"_n), py::len(text),
                                          memory_user_label(self, context));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
}

void save_exchange(py::handle self, py::handle context, py::handle text) {
    self.attr("_memory_save_interaction"_n)(py::arg("user_text") = context.attr("original_query"_n),
                                          py::arg("ai_text") = text,
                                          py::arg("memory_user_id") = context.attr("memory_user_id"_n));
}

bool is_nonempty_text(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

// Saves the exchange the moment the final response passes, so that it is
// kept even when the consumer stops reading right after it.
py::object capture_final_content_if_needed(Args& a) {
    py::object self = a[0], context = a[1], event = a[2];
    try {
        if (!PyDict_Check(event.ptr())) return py::none();
        if (!equals(get_or_none(event, "event_type"), event_type(a, "FINAL_RESPONSE"))) return py::none();
        py::object content = get_or_none(event, "content");
        context.attr("last_final_content"_n) = content;
        if (!truthy(self.attr("_memory_enabled"_n)())) return py::none();
        if (truthy(context.attr("saved_memory"_n))) return py::none();
        if (!is_nonempty_text(content)) return py::none();
        log_persisting(a, self, context, "early", content);
        try {
            save_exchange(self, context, content);
            context.attr("saved_memory"_n) = true;
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
    return py::none();
}

py::object persist_memory_if_needed(Args& a) {
    py::object self = a[0], context = a[1];
    try {
        py::object text = context.attr("last_final_content"_n);
        if (text.is_none()) {
            py::object final_state = context.attr("final_state"_n);
            text = PyDict_Check(final_state.ptr()) ? self.attr("_extract_output_from_final_state"_n)(final_state)
                                                   : py::object(py::str(""));
        }
        if (truthy(context.attr("saved_memory"_n)) || !is_nonempty_text(text)) return py::none();
        // The fixed text of a state without an answer is no reply to remember.
        if (equals(text, py::str(kNoOutputText))) return py::none();
        log_persisting(a, self, context, "after stream", text);
        save_exchange(self, context, text);
        context.attr("saved_memory"_n) = true;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
    return py::none();
}

rt::AsyncGen ensure_final_completion(Args a) {
    py::object self = a[0], context = a[1];
    if (truthy(context.attr("final_event_yielded"_n))) co_return;
    co_yield self.attr("_create_a2a_event"_n)(py::arg("event_type") = event_type(a, "STATUS_UPDATE"),
                                            py::arg("content") = a.global("FINAL_AGENT_THINKING_FINISHED_CONTENT"));
    co_yield self.attr("_create_completion_event"_n)(context.attr("pending_artifacts"_n),
                                                     context.attr("final_state"_n));
    co_return;
}

rt::AsyncGen handle_streaming_error(Args a) {
    py::object context = a[1], error = a[2];
    a.global("logger").attr("error"_n)(cat("Error in agent stream: ", error), py::arg("exc_info") = error);
    py::dict item;
    item["status"_n] = "failed"_n;
    item["content"_n] = cat("Error: ", error);
    py::object pending = context.attr("pending_artifacts"_n);
    if (truthy(pending)) item["artifacts"_n] = pending;
    co_yield item;
    co_return;
}

py::object create_completion_event(Args& a) {
    py::object self = a[0], pending = a[1], final_state = a[2];
    py::object artifacts = truthy(pending) ? pending : py::object(py::none());
    bool state_dict = truthy(final_state) && PyDict_Check(final_state.ptr());

    py::object references = py::none();
    if (state_dict) {
        py::object found = get_or_none(final_state, "references");
        if (truthy(found)) {
            try {
                py::object valid = a.global("validate_references")(found);
                if (truthy(valid)) references = valid;
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
                references = py::none();
            }
        }
    }
    py::object total_usage = py::none();
    if (state_dict) {
        py::object usage = get_or_none(final_state, a.global("TOTAL_USAGE_KEY"));
        if (truthy(usage)) total_usage = usage;
    }

    // The fallback answer follows every tool result of the stream, whatever
    // the operation mode.
    py::dict metadata;
    try {
        py::object thread_id = cvar_get(a, "_THREAD_ID_CVAR");
        if (truthy(thread_id)) {
            py::object completed_by_thread = steps_by_thread(a.global("_STREAM_STEPS_CVAR"), self, thread_id,
                                                             "_completed_tool_steps_by_thread");
            if (contains(completed_by_thread, thread_id)) {
                py::object completed = completed_by_thread[thread_id];
                if (truthy(completed)) metadata["previous_step_ids"_n] = new_list(completed);
            }
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        log_with_traceback(a, "warning", "Attaching previous_step_ids to completion event failed: %s", e);
    }
    return self.attr("_create_a2a_event"_n)(
        py::arg("event_type") = event_type(a, "FINAL_RESPONSE"), py::arg("content") = "Stream finished.",
        py::arg("tool_info") = py::none(), py::arg("metadata") = metadata, py::arg("is_final") = true,
        py::arg("artifacts") = artifacts, py::arg("references") = references, py::arg("step_usage") = py::none(),
        py::arg("total_usage") = total_usage);
}

}  // namespace

void define_thread_context(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Any = g["Any"];
    py::object Optional = g["Optional"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object config_t = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object pair_t = rt::type(PyTuple_Type)[py::make_tuple(Optional[str_t], Any)];
    c.def("_setup_thread_context", {Param("self"), Param("config").ann(config_t)}, setup_thread_context,
          "Start the stream's thread context: its thread id in the context variable, fresh step records for the\n"
          "thread, a step counter. Returns (thread id, token), or (None, None) without a thread id.",
          pair_t);
    c.def("_cleanup_thread_context",
          {Param("self"), Param("current_thread_id").ann(Optional[str_t]), Param("token").ann(Any)},
          cleanup_thread_context,
          "Take down what the stream's set-up started and restore the thread id context variable.", py::none());
}

void define_stream_completion(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Any = g["Any"];
    py::object context_t = g["_StreamingContext"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object map_t = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object stream_t = g["AsyncGenerator"][py::make_tuple(map_t, py::none())];
    c.def("_capture_final_content_if_needed",
          {Param("self"), Param("context").ann(context_t), Param("event").ann(map_t)},
          capture_final_content_if_needed,
          "Keep the content of a final response about to be yielded, and save the exchange to memory at once.",
          py::none());
    c.def("_persist_memory_if_needed", {Param("self"), Param("context").ann(context_t)}, persist_memory_if_needed,
          "Save the exchange to memory after the graph finished, unless it was saved already.", py::none());
    c.def("_ensure_final_completion", {Param("self"), Param("context").ann(context_t)}, ensure_final_completion,
          "Close a stream that yielded no final response: the thinking-finished status, then \"Stream finished.\".",
          stream_t);
    c.def("_handle_streaming_error",
          {Param("self"), Param("context").ann(context_t),
           Param("error").ann(py::handle(PyExc_Exception))},
          handle_streaming_error, "Log a failure of the stream and yield its failure item, with the pending artifacts.",
          stream_t);
    c.def("_create_completion_event",
          {Param("self"), Param("pending_artifacts").ann(rt::type(PyList_Type)), Param("final_state").ann(map_t)},
          create_completion_event,
          "Build the fallback final response \"Stream finished.\" with the pending artifacts and the final state's\n"
          "references and total usage.",
          g["A2AEvent"]);
}

}  // namespace vesk_agents::agent::base_langgraph_agent
