// BaseLangGraphAgent: step ids of the typed event stream and the links
// between steps. Ids are numbered per thread id with the counter dictionary
// held in _STEP_COUNTER_CVAR (shared by every context copied from the
// stream's, so tool calls and nested streams continue one numbering); links
// are kept in the stream's step records: the agent's per-thread dictionaries,
// or the stream's own while another stream of the agent runs on its thread
// (stream_steps.hpp). Linking is bookkeeping: its failures are logged and
// never fail the stream.
#include <cstdio>

#include "event_stream_groups.hpp"
#include "stream_steps.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

namespace {

using rt::Args;
using rt::Param;

py::object cvar_get(const Args& a, const char* var) { return rt::context_value(a.global(var)); }

// Sets the variable in the current context for good: the token that could restore the previous
// value is released at once, so no caller can undo the change.
void cvar_set(const Args& a, const char* var, py::handle value) {
    PyObject* token = PyContextVar_Set(a.global(var).ptr(), value.ptr());
    if (!token) throw py::error_already_set();
    Py_DECREF(token);
}

// The thread id of the stream running in this context, or None when it has
// none (an empty id counts as none).
py::object current_thread_id(const Args& a) {
    py::object thread_id = cvar_get(a, "_THREAD_ID_CVAR");
    // Callers test the result only with is_none, so an empty id has to become None here, or it
    // would serve as a dictionary key of its own.
    return truthy(thread_id) ? thread_id : py::object(py::none());
}

// The operation mode; an empty value reads as "parallel".
py::object operation_mode(const Args& a) {
    py::object mode = cvar_get(a, "_OPERATION_MODE_CVAR");
    return truthy(mode) ? mode : py::object(py::str("parallel"));
}

// Any mode other than the exact text "sequential" is handled as parallel by the callers.
bool is_sequential(py::handle mode) { return equals(mode, "sequential"_n); }

// The agent's per-thread dictionary `name`, or the running stream's own
// records when another stream of the agent on the thread holds the agent's.
py::object by_thread(const Args& a, py::handle self, py::handle thread_id, const char* name) {
    // The dictionary is looked up again at each use and not kept between calls, because which
    // records apply depends on the stream running in the current context.
    return stream_steps::steps_by_thread(a.global("_STREAM_STEPS_CVAR"), self, thread_id, name);
}

// dict.setdefault(key, new value)
py::object setdefault(py::handle mapping, py::handle key, py::handle fresh) {
    // Gives back the object stored in the mapping, so that appending to the result changes the
    // record itself; `fresh` is dropped when the key already exists.
    return mapping.attr("setdefault"_n)(key, fresh);
}

// f"{n:03d}": at least three digits, never cut.
py::str step_number(py::handle n) {
    // The quick road is for plain integers: 7 gives "007" and 1234 gives "1234". Subclasses of
    // int, bool among them, take the general road below.
    if (PyLong_CheckExact(n.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        // A return of -1 is ambiguous: it is the number -1, an overflow or an error. The overflow
        // flag and the pending exception tell these apart, and only a real value is printed.
        if (!overflow && !(v == -1 && PyErr_Occurred())) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%03lld", v);
            return py::str(buf);
        }
        // A pending exception must not be left set when the next Python call is made. An overflow
        // sets none, so for it this does nothing.
        PyErr_Clear();
    }
    // Python's own format has no 64-bit limit, so a larger number still comes out whole; a value
    // that is no number raises here.
    return py::str(rt::import("builtins").attr("format"_n)(n, "03d"));
}

// Eight digits from a random UUID, without a counter: such ids neither sort by time nor use up a
// number of the thread.
py::object random_step_id(const Args& a) {
    py::str hex = a.global("uuid").attr("uuid4"_n)().attr("hex"_n);
    // The null start and step stand for None, so this is the slice [:8]. PySlice_New returns a new
    // reference, which the steal takes over.
    py::object slice = py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(8).ptr(), nullptr));
    if (!slice) throw py::error_already_set();
    return cat("stp_", hex[slice]);
}

// name[:n] for a text; any other value fails as slicing would.
py::str head(py::handle text, Py_ssize_t n) {
    // The length macro below reads the object as a str without checking it, so any other type has
    // to be turned away first.
    if (!PyUnicode_Check(text.ptr())) {
        rt::raise(PyExc_TypeError, std::string("tool name must be str, not ") + Py_TYPE(text.ptr())->tp_name);
    }
    Py_ssize_t len = PyUnicode_GET_LENGTH(text.ptr());
    // Lengths count code points and not bytes, so a name outside ASCII is never cut inside a
    // character. A text shorter than n is returned whole.
    PyObject* s = PyUnicode_Substring(text.ptr(), 0, n < len ? n : len);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// ---------------------------------------------------------------- step ids

py::object extract_tool_name_prefix(Args& a) {
    py::object name = a[1];
    // Checked here as well as in head, because the matching and splitting below work on the name
    // before head sees it.
    if (!PyUnicode_Check(name.ptr())) {
        rt::raise(PyExc_TypeError, std::string("tool name must be str, not ") + Py_TYPE(name.ptr())->tp_name);
    }
    py::str tool_name = py::reinterpret_borrow<py::str>(name);
    Py_ssize_t len = PyUnicode_GET_LENGTH(tool_name.ptr());
    // A delegation tool is named after its agent: delegate_to_ResearchAgent
    // gives "rese".
    py::str delegate("delegate_to_");
    // Direction -1 matches at the start and 1, used below, at the end. The comparison with 1 is
    // needed because an error gives -1, which would count as true.
    if (PyUnicode_Tailmatch(tool_name.ptr(), delegate.ptr(), 0, len, -1) == 1) {
        // 12 is the length of "delegate_to_"; the two must change together.
        PyObject* rest_p = PyUnicode_Substring(tool_name.ptr(), 12, len);
        if (!rest_p) throw py::error_already_set();
        py::str rest = py::reinterpret_steal<py::str>(rest_p);
        Py_ssize_t rest_len = PyUnicode_GET_LENGTH(rest.ptr());
        py::str agent("Agent");
        // The suffix is matched with its capital and before lowercasing: "ResearchAgent" loses it,
        // while "research_agent" keeps its ending. The 5 cut off below is the length of "Agent".
        if (PyUnicode_Tailmatch(rest.ptr(), agent.ptr(), 0, rest_len, 1) == 1) {
            PyObject* cut = PyUnicode_Substring(rest.ptr(), 0, rest_len - 5);
            if (!cut) throw py::error_already_set();
            rest = py::reinterpret_steal<py::str>(cut);
        }
        // Only delegation names are lowercased; prefixes of other tools keep their case.
        // Underscores in the agent's name are not split, so "delegate_to_my_helper" gives "my_h".
        return head(rest.attr("lower"_n)(), 4);
    }
    py::str underscore("_");
    // Find gives the position or a negative number when there is none, so position 0 also counts
    // as found.
    if (PyUnicode_Find(tool_name.ptr(), underscore.ptr(), 0, len, 1) >= 0) {
        // The -1 sets no limit on the splits. As an underscore was found, there are at least two
        // parts, and parts[0] below exists.
        PyObject* parts_p = PyUnicode_Split(tool_name.ptr(), underscore.ptr(), -1);
        if (!parts_p) throw py::error_already_set();
        py::list parts = py::reinterpret_steal<py::list>(parts_p);
        // Words that say little about what a tool does are passed over when another part can name
        // it: "tool_search" gives "sear" and "weather_forecast" gives "weat". The match is exact
        // and heeds case.
        static const char* const generic[] = {"tool", "generator", "calculator", "forecast"};
        for (py::handle part : parts) {
            bool is_generic = false;
            for (const char* word : generic) {
                if (PyUnicode_CompareWithASCIIString(part.ptr(), word) == 0) {
                    is_generic = true;
                    break;
                }
            }
            if (!is_generic) return head(part, 4);
        }
        // Reached when every part is generic: "tool_calculator" gives "tool".
        return head(parts[0], 4);
    }
    // A name without underscores is not compared with the generic words: "calculator" gives
    // "calc".
    return head(tool_name, 4);
}

py::object call_name(py::handle call) { return get_or(call, "name", py::str("unknown")); }

// The id has one of three forms, chosen by the number of calls in the event: none, one or several.
// The number is formatted first, so a bad counter fails in each of them.
py::object generate_tool_call_step_id(Args& a) {
    py::object self = a[0], tool_info = a[1];
    py::str number = step_number(a[2]);
    py::object calls = truthy(tool_info) ? get_or_none(tool_info, "tool_calls") : py::object(py::none());
    if (!truthy(calls)) return cat("tool_start_", number);
    // Looked up on the instance, so a subclass that overrides the prefix method changes these ids
    // too.
    py::object prefix_of = self.attr("_extract_tool_name_prefix"_n);
    // A single call to "search_web" with number 7 gives "sear_start_007".
    if (py::len(calls) == 1) return cat(prefix_of(call_name(calls[py::int_(0)])), "_start_", number);
    py::list prefixes;
    for (py::handle call : calls) prefixes.append(prefix_of(call_name(call)));
    // The joined prefixes are cut to 6 characters however many calls there are: "search_web" and
    // "get_time" give "sear" and "get", and with number 7 the id "searge_parent_007".
    return cat(head(py::str("").attr("join"_n)(prefixes), 6), "_parent_", number);
}

// Here tool_info describes one tool and holds its name directly, whereas the tool-call form reads
// a list under "tool_calls". For "search_web" and number 8 the id is "sear_done_008".
py::object generate_tool_result_step_id(Args& a) {
    py::object self = a[0], tool_info = a[1];
    py::str number = step_number(a[2]);
    if (!truthy(tool_info)) return cat("tool_done_", number);
    return cat(self.attr("_extract_tool_name_prefix"_n)(call_name(tool_info)), "_done_", number);
}

// The form of a numbered id: what the event is, then the thread's number.
py::object numbered_step_id(const Args& a, py::handle event_type, py::handle tool_info, py::handle number) {
    py::object self = a[0];
    py::object types = a.global("A2AStreamEventType");
    // Inside _generate_meaningful_step_id this error is caught, so a wrong event type ends in a
    // random id and not in a failed event; the number taken for it is skipped.
    if (!rt::isinstance(event_type, types)) {
        rt::raise(PyExc_TypeError, "event_type must be an A2AStreamEventType member");
    }
    // The two tool forms go through the instance's methods and can be overridden; the forms below
    // are fixed here.
    if (equals(event_type, types.attr("TOOL_CALL"_n))) {
        return self.attr("_generate_tool_call_step_id"_n)(tool_info, number);
    }
    if (equals(event_type, types.attr("TOOL_RESULT"_n))) {
        return self.attr("_generate_tool_result_step_id"_n)(tool_info, number);
    }
    if (equals(event_type, types.attr("FINAL_RESPONSE"_n))) return cat("final_", step_number(number));
    if (equals(event_type, types.attr("CONTENT_CHUNK"_n))) return cat("content_", step_number(number));
    // Every other event type is named by its enum value, followed by an underscore and the number.
    return cat(event_type.attr("value"_n), "_", step_number(number));
}

py::object generate_meaningful_step_id(Args& a) {
    py::object event_type = a[1], tool_info = a[2];
    py::object thread_id = current_thread_id(a);
    // Without a thread there is no key to count under, so the counters are left untouched.
    if (thread_id.is_none()) return random_step_id(a);
    try {
        py::object counters = cvar_get(a, "_STEP_COUNTER_CVAR");
        // A dictionary made here is seen by this context and by contexts copied from it later, not
        // by those copied before. Numbering is shared only where the same dictionary object is
        // held.
        if (counters.is_none()) {
            counters = py::dict();
            cvar_set(a, "_STEP_COUNTER_CVAR", counters);
        }
        // Starting from 0 makes the first id of a thread end in 001.
        if (!contains(counters, thread_id)) counters[thread_id] = py::int_(0);
        py::object number = py::object(counters[thread_id]) + py::int_(1);
        // Stored before the id is built: if building fails, the sequence has a gap, but the next
        // event cannot get the same number.
        counters[thread_id] = number;
        cvar_set(a, "_STEP_COUNTER_CVAR", counters);
        number = counters[thread_id];
        return numbered_step_id(a, event_type, tool_info, number);
    } catch (py::error_already_set& e) {
        // Only ordinary exceptions lead to the random id; cancellation and the closing of a
        // generator must pass through.
        if (!rt::is_exception(e)) throw;
    }
    // A step id is always given out; a number already taken stays taken.
    return random_step_id(a);
}

// ---------------------------------------------------------------- links

// The first tool call of a stream follows the initial status; later ones
// follow the tools completed so far (all of them, or the latest one in
// sequential mode).
py::object link_tool_call_to_previous_status(Args& a) {
    // Works by changing the event in place; the return value is None on every road, so the caller
    // learns nothing about whether a link was made.
    py::object self = a[0], event = a[1];
    try {
        py::object thread_id = current_thread_id(a);
        if (thread_id.is_none()) return py::none();
        py::object metadata = get_or_none(event, "metadata");
        // The new dictionary is attached to the event only once there is a link to store, so an
        // event that gets none is left as it was.
        if (metadata.is_none()) metadata = py::dict();
        // Links that the event already carries win over those worked out here.
        if (truthy(get_or_none(metadata, "previous_step_ids"))) return py::none();
        py::object mode = operation_mode(a);
        py::object completed =
            by_thread(a, self, thread_id, "_completed_tool_steps_by_thread").attr("get"_n)(thread_id, py::list());
        if (truthy(completed)) {
            py::list links;
            if (is_sequential(mode)) {
                // The list is in order of completion: of "a" and "b", sequential mode links to "b"
                // alone, while parallel mode links to both.
                links.append(completed[py::int_(-1)]);
            } else {
                // A copy: the thread's list grows after this event is yielded.
                links = new_list(completed);
            }
            metadata["previous_step_ids"_n] = links;
            event["metadata"_n] = metadata;
            return py::none();
        }
        // This is the step recorded when the stream's opening status event was created. It serves
        // only while no tool has completed; without it the event stays unlinked.
        py::object last_status =
            by_thread(a, self, thread_id, "_last_status_step_id_by_thread").attr("get"_n)(thread_id);
        if (truthy(last_status)) {
            py::list links;
            links.append(last_status);
            metadata["previous_step_ids"_n] = links;
            event["metadata"_n] = metadata;
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        log_with_traceback(a, "warning", "Failed linking tool call to previous step: %s", e);
    }
    return py::none();
}

py::object register_tool_call_parent_steps(Args& a) {
    py::object self = a[0], event = a[1], details = a[2];
    try {
        py::object thread_id = current_thread_id(a);
        if (thread_id.is_none()) return py::none();
        // The event must have a "metadata" entry: subscripting raises when it is missing, and the
        // handler below logs that and registers nothing.
        py::object step_id = get_or_none(event["metadata"_n], "step_id");
        if (!truthy(step_id)) return py::none();
        // Step ids and call ids are both stored as text, because _determine_previous_step_ids
        // looks a call up by the text of its id.
        py::str step_text = py::str(step_id);
        // The map is stored under the thread if it was missing and extended if not, so calls
        // announced by earlier events keep their parents.
        py::object parents =
            setdefault(by_thread(a, self, thread_id, "_tool_parent_map_by_thread"), thread_id, py::dict());
        for (py::handle detail : details) {
            py::object call_id = get_or_none(detail, "id");
            // All calls of one event share its step as parent. A call without an id is skipped, as
            // no result could be matched to it, and an id seen again takes the later step.
            if (truthy(call_id)) parents[py::str(call_id)] = step_text;
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        log_with_traceback(a, "warning", "Registering tool call parent steps failed: %s", e);
    }
    return py::none();
}

// The step ids a sub-agent reported through the tool result: texts and
// integers, as text; anything else in the list is dropped.
py::object get_sub_agent_previous_steps(Args& a) {
    py::object message = a[1];
    try {
        py::object response_metadata = attr_or_none(message, "response_metadata");
        // Also covers a message without the attribute, for which the value is None.
        if (!PyDict_Check(response_metadata.ptr())) return py::none();
        py::object reported = get_or_none(response_metadata, "previous_step_ids");
        // Only a real, non-empty list counts as a report; a tuple or a single text is ignored.
        if (!PyList_Check(reported.ptr()) || PyList_GET_SIZE(reported.ptr()) == 0) return py::none();
        py::list steps;
        for (py::handle id : reported) {
            if (PyUnicode_Check(id.ptr()) || PyLong_Check(id.ptr())) steps.append(py::str(id));
        }
        // Can be empty when no entry was usable. Both users accept that:
        // _determine_previous_step_ids treats it as no report, and _record_tool_completion has
        // nothing to add.
        return steps;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        log_with_traceback(a, "warning", "Failed extracting sub-agent previous steps: %s", e);
    }
    return py::none();
}

// A tool result follows the sub-agent's steps when it reports any, else the
// tool call that announced it.
py::object determine_previous_step_ids(Args& a) {
    py::object self = a[0], message = a[1], sub_prev = a[2];
    try {
        // Returned as the same object, not a copy, and before the thread is looked at, so reported
        // steps are used even without a thread id.
        if (truthy(sub_prev)) return sub_prev;
        py::object thread_id = current_thread_id(a);
        if (thread_id.is_none()) return py::list();
        py::object parents =
            by_thread(a, self, thread_id, "_tool_parent_map_by_thread").attr("get"_n)(thread_id, py::dict());
        // The key is made text as in _register_tool_call_parent_steps; an integer id would
        // otherwise miss its entry. A call never registered gives an empty list.
        py::object step_id = parents.attr("get"_n)(py::str(message.attr("tool_call_id"_n)));
        py::list links;
        if (truthy(step_id)) links.append(step_id);
        return links;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        log_with_traceback(a, "warning", "Determining previous step IDs failed: %s", e);
    }
    return py::list();
}

// list(dict.fromkeys(ids)): the first occurrence of each id, in order.
py::list unique(py::handle ids) {
    // A dictionary keeps insertion order, so its keys are the ids without repeats. They must be
    // hashable, which texts are.
    return new_list(rt::type(PyDict_Type).attr("fromkeys"_n)(ids));
}

// Keeps two records per thread: one with this agent's own tool steps, which later tool calls link
// to, and one that also holds the sub-agents' steps, which the final response prefers.
py::object record_tool_completion(Args& a) {
    py::object self = a[0], message = a[1], event = a[2];
    try {
        py::object thread_id = current_thread_id(a);
        if (thread_id.is_none()) return py::none();
        py::object completed_by_thread = by_thread(a, self, thread_id, "_completed_tool_steps_by_thread");
        py::object coordinator_by_thread = by_thread(a, self, thread_id, "_coordinator_completed_tool_steps_by_thread");
        // The stored lists themselves are fetched, so the ids appended below are kept even if a
        // later step here fails.
        py::object completed = setdefault(completed_by_thread, thread_id, py::list());
        py::object coordinator = setdefault(coordinator_by_thread, thread_id, py::list());
        py::object metadata = get_or_none(event, "metadata");
        py::object step_id = truthy(metadata) ? get_or_none(metadata, "step_id") : py::object(py::none());
        // A result without a usable step id adds nothing of its own, but the steps its sub-agent
        // reports are still recorded.
        if (PyUnicode_Check(step_id.ptr()) && PyUnicode_GET_LENGTH(step_id.ptr()) > 0) {
            completed.attr("append"_n)(step_id);
            coordinator.attr("append"_n)(step_id);
        }
        // Fetched through the method, which logs its own ordinary failures and then returns None;
        // the step appended above is therefore not lost to a malformed report.
        py::object reported = self.attr("_get_sub_agent_previous_steps"_n)(message);
        if (!reported.is_none()) {
            for (py::handle id : reported) {
                // Reported ids come after the tool's own step and go only into the wider record,
                // so later tool calls of this agent do not link to them.
                if (PyUnicode_Check(id.ptr()) && PyUnicode_GET_LENGTH(id.ptr()) > 0) coordinator.attr("append"_n)(id);
            }
        }
        // Stores new lists in place of the old ones. A repeated id keeps its earlier place: "a",
        // "b" followed by "c", "a" becomes "a", "b", "c".
        completed_by_thread[thread_id] = unique(completed);
        coordinator_by_thread[thread_id] = unique(coordinator);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        log_with_traceback(a, "warning", "Recording tool completion failed: %s", e);
    }
    return py::none();
}

// A final response follows every tool step of the thread (its sub-agents'
// steps included), or the latest one in sequential mode.
py::object get_previous_step_ids(Args& a) {
    py::object self = a[0];
    py::object thread_id = current_thread_id(a);
    if (thread_id.is_none()) return py::none();
    py::object mode = operation_mode(a);
    py::object filter = self.attr("_filter_step_ids_by_mode"_n);
    py::object coordinators = by_thread(a, self, thread_id, "_coordinator_completed_tool_steps_by_thread");
    // Asked first because _record_tool_completion puts each of the agent's own steps here as well,
    // so this list leaves none of them out.
    py::object coordinator = coordinators.attr("get"_n)(thread_id, py::list());
    // Copies: the thread's lists keep growing after the event is built.
    if (truthy(coordinator)) return filter(new_list(coordinator), mode);
    // When this list is empty too, the result is None and not an empty list: a thread with no
    // completed tool looks the same to the caller as no thread.
    py::object completed =
        by_thread(a, self, thread_id, "_completed_tool_steps_by_thread").attr("get"_n)(thread_id, py::list());
    if (truthy(completed)) return filter(new_list(completed), mode);
    return py::none();
}

py::object filter_step_ids_by_mode(Args& a) {
    py::object step_ids = a[1], mode = a[2];
    // Hands back the very list it was given, which is why _get_previous_step_ids passes in copies.
    if (!is_sequential(mode)) return step_ids;
    py::list last;
    // The last entry is taken by position, so the caller's order decides which step counts as the
    // latest. An empty list gives an empty list.
    if (truthy(step_ids)) last.append(step_ids[py::int_(-1)]);
    return last;
}

}  // namespace

// The annotations are built from the module's globals while the class is being built, so A2AEvent
// and Any must be defined there before this runs.
void define_tool_call_links(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object event_t = g["A2AEvent"];
    py::object detail_t = rt::type(PyDict_Type)[py::make_tuple(rt::type(PyUnicode_Type), g["Any"])];
    py::object details_t = rt::type(PyList_Type)[detail_t];
    c.def("_link_tool_call_to_previous_status", {Param("self"), Param("event").ann(event_t)},
          link_tool_call_to_previous_status,
          "Link a new tool-call event to the thread's completed tool steps, or to the stream's initial status.",
          py::none());
    c.def("_register_tool_call_parent_steps",
          {Param("self"), Param("event").ann(event_t), Param("tool_calls_details").ann(details_t)},
          register_tool_call_parent_steps, "Record the tool-call event's step id as the parent of each of its calls.",
          py::none());
}

// Other methods find these by name on the instance, such as _get_sub_agent_previous_steps from
// _record_tool_completion, so a rename has to be made in both places.
void define_tool_result_links(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object ids_t = rt::type(PyList_Type)[str_t];
    py::object tool_message_t = g["ToolMessage"];
    c.def("_get_sub_agent_previous_steps", {Param("self"), Param("message").ann(tool_message_t)},
          get_sub_agent_previous_steps, "Return the sub-agent step ids that a tool result reports, or None.",
          g["Optional"][ids_t]);
    c.def("_determine_previous_step_ids",
          {Param("self"), Param("message").ann(tool_message_t), Param("sub_prev").ann(g["Optional"][ids_t])},
          determine_previous_step_ids,
          "Return the steps a tool result follows: the sub-agent's steps, else its tool call's step.", ids_t);
    c.def("_record_tool_completion",
          {Param("self"), Param("message").ann(tool_message_t), Param("event").ann(g["A2AEvent"])},
          record_tool_completion, "Record a tool-result event, and the sub-agent steps it reports, as completed.",
          py::none());
}

void define_final_response_links(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object ids_t = rt::type(PyList_Type)[str_t];
    c.def("_get_previous_step_ids", {Param("self")}, get_previous_step_ids,
          "Return the steps a final response follows under the operation mode, or None without a thread.",
          g["Optional"][ids_t]);
    // The parameter names are part of the Python interface, as callers may pass them by keyword;
    // the C++ function itself reads the values by position.
    c.def("_filter_step_ids_by_mode", {Param("self"), Param("step_ids").ann(ids_t), Param("operation_mode").ann(str_t)},
          filter_step_ids_by_mode, "Keep only the latest step id in sequential mode; all of them otherwise.", ids_t);
}

void define_step_ids(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle int_t = rt::type(PyLong_Type);
    py::object info_t = rt::type(PyDict_Type)[py::make_tuple(str_t, g["Any"])];
    c.def("_extract_tool_name_prefix", {Param("self"), Param("tool_name").ann(str_t)}, extract_tool_name_prefix,
          "Return the short prefix of a tool name used in step ids.", str_t);
    c.def("_generate_tool_call_step_id", {Param("self"), Param("tool_info").ann(info_t), Param("counter").ann(int_t)},
          generate_tool_call_step_id, "Return the step id of a tool-call event with the given number.", str_t);
    c.def("_generate_tool_result_step_id",
          {Param("self"), Param("tool_info").ann(info_t), Param("counter").ann(int_t)}, generate_tool_result_step_id,
          "Return the step id of a tool-result event with the given number.", str_t);
    // Without tool_info, a tool call numbered 3 becomes "tool_start_003" and a tool result
    // "tool_done_003"; the other event types do not use it.
    c.def("_generate_meaningful_step_id",
          {Param("self"), Param("event_type").ann(g["A2AStreamEventType"]),
           Param("tool_info", py::none()).ann(g["Optional"][info_t])},
          generate_meaningful_step_id,
          "Return the step id of a new event: named after the event and its tools, numbered per thread.\n\n"
          "Without a thread id in the context, an id \"stp_\" followed by 8 random hexadecimal digits.",
          str_t);
}

}  // namespace vesk_agents::agent::base_langgraph_agent
