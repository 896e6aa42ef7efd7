// Helpers shared by the operation groups of A2AConnector.
#include <exception>
#include <string>

#include "groups.hpp"
#include "vesk_agents/utils/json_writer.hpp"

namespace vesk_agents::utils::a2a_connector {

namespace {

// PyUnicode_Join gives a new reference, which the steal takes over, or null with the Python error
// set. It accepts only str items, so one item of another type fails the whole join.
py::str join(const char* separator, py::handle texts) {
    PyObject* joined = PyUnicode_Join(rt::name(separator).ptr(), texts.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

}  // namespace

py::str join_lines(py::handle texts) { return join("\n", texts); }

py::str concat_all(py::handle texts) { return join("", texts); }

// Uses setdefault so that the first call stores the dictionary in the tracker and later calls get
// that same one. A change made through the result is therefore kept for the rest of the reply.
py::object artifact_pieces(py::handle tracker) {
    return tracker.attr("setdefault")(rt::name("artifact_texts"), py::dict());
}

py::tuple piece(py::handle text, bool stands_apart) {
    return py::make_tuple(text, py::bool_(stands_apart));
}

// A newline goes between two pieces when either of them stands apart; otherwise they run on. Text
// "a", text "b", data "{}" and text "c" give "ab\n{}\nc".
py::str join_pieces(py::handle pieces) {
    py::list texts;
    bool apart_before = false;
    bool first = true;
    for (py::handle p : pieces) {
        py::tuple pair = unpack(p, 2);
        bool apart = rt::truthy(pair[1]);
        if (!first && (apart || apart_before)) texts.append(rt::name("\n"));
        texts.append(pair[0]);
        apart_before = apart;
        first = false;
    }
    return concat_all(texts);
}

// Artifacts come in the order their ids were first recorded. One that starts anew keeps its place,
// since replacing a dictionary value does not move its key.
py::str answer_text(py::handle tracker) {
    py::list texts;
    for (py::handle pieces : artifact_pieces(tracker).attr("values")()) texts.append(join_pieces(pieces));
    return join_lines(texts);
}

// Once a closing chunk has recorded its answer, that content stands alone; until then the text of
// every artifact so far is the answer.
py::object streamed_answer(py::handle tracker) {
    py::object answered = get(tracker, "final_answer");
    return answered.is_none() ? py::object(answer_text(tracker)) : get(answered, "content");
}

// The event is kept so that interim_closing_result can tell by identity whether this record came
// from its own chunk. It then sets the count to None, which leaves the content readable but no
// longer ends the reply.
py::dict answer_record(py::handle content, py::handle artifact_count, py::handle event) {
    return make_dict({{"content", content}, {"artifact_count", artifact_count}, {"event", event}});
}

bool answer_ended_reply(py::handle tracker) {
    py::object answered = get(tracker, "final_answer");
    return !answered.is_none() && !get(answered, "artifact_count").is_none();
}

// True only while nothing was collected after the answer. An answer recorded with 2 artifacts
// stops closing the reply once a third is listed.
bool answer_closes_reply(py::handle tracker) {
    if (!answer_ended_reply(tracker)) return false;
    py::object count = get(get(tracker, "final_answer"), "artifact_count");
    return count.equal(py::int_(py::len(tracker[rt::name("collected_artifacts")])));
}

py::object ending_content(bool completed, py::handle answer, py::handle notice, py::handle artifacts) {
    // A completed task prefers the streamed answer to the closing notice. Any other ending prefers
    // the notice, which can say why the task stopped, and falls back to the answer.
    py::handle chosen = completed ? (rt::truthy(answer) ? answer : notice) : (rt::truthy(notice) ? notice : answer);
    if (rt::truthy(chosen) || !completed) return py::reinterpret_borrow<py::object>(chosen);
    // A completed reply of files alone: their descriptions, one per line.
    py::list descriptions;
    for (py::handle entry : artifacts) {
        if (!get(entry, "content_type").equal(rt::name("file"))) continue;
        descriptions.append(file_description(get(entry, "file_name"), get(entry, "file_data"), get(entry, "file_uri")));
    }
    return join_lines(descriptions);
}

// Inline data wins over a URI. The number is the length of the data as held, still encoded, so
// "aGk=" counts as 4.
py::str file_description(py::handle file_name, py::handle data, py::handle uri) {
    if (rt::truthy(data))
        return concat({rt::name("File artifact: "), file_name, rt::name(" ("), py::int_(py::len(data)),
                       rt::name(" bytes base64 data)")});
    if (rt::truthy(uri))
        return concat({rt::name("File artifact: "), file_name, rt::name(" (URI: "), uri, rt::name(")")});
    return concat({rt::name("File artifact: "), file_name, rt::name(" (no content available)")});
}

py::list part_pieces(const rt::Args& a, py::handle parts) {
    py::object text_part = a.global("TextPart");
    py::object data_part = a.global("DataPart");
    vesk::json::Options readable;
    readable.ensure_ascii = false;
    // Values that JSON cannot express are passed to str, so an unusual value in a data part does
    // not fail the conversion.
    readable.default_fn = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::list pieces;
    for (py::handle part : parts) {
        py::object root = rt::attr_or_none(part, "root");
        if (rt::isinstance(root, text_part)) {
            pieces.append(piece(root.attr("text"), false));
        } else if (rt::isinstance(root, data_part)) {
            // Data is marked to stand apart, so its JSON never runs into neighbouring text. Parts
            // that are neither text nor data, such as files, add no piece.
            pieces.append(piece(vesk::json::dumps(root.attr("data"), readable), true));
        }
    }
    return pieces;
}

py::list part_texts(const rt::Args& a, py::handle parts) {
    py::list texts;
    for (py::handle p : part_pieces(a, parts)) texts.append(py::reinterpret_borrow<py::tuple>(p)[0]);
    return texts;
}

py::object status_message(py::handle holder) {
    py::object status = rt::attr_or_none(holder, "status");
    py::object message = status.is_none() ? status : rt::attr_or_none(status, "message");
    // A server may echo the caller's request in a status (Google ADK's server
    // sends it as the first working status): those are the user's words and
    // files, not the agent's, and the status reads as one without a message.
    if (!message.is_none() && rt::attr_or_none(message, "role").equal(rt::name("user"))) return py::none();
    return message;
}

// The names are attributes of TaskState, looked up one at a time until one matches. A name the
// enum lacks raises an AttributeError when it is reached.
bool state_is_one_of(const rt::Args& a, py::handle state, std::initializer_list<const char*> names) {
    py::object states = a.global("TaskState");
    for (const char* name : names) {
        if (py::reinterpret_borrow<py::object>(state).equal(states.attr(name))) return true;
    }
    return false;
}

// The last two states only pause the task until the caller acts, but they end this reply just the
// same.
bool is_ending_state(const rt::Args& a, py::handle state) {
    return state_is_one_of(a, state, {"completed", "failed", "canceled", "rejected", "input_required", "auth_required"});
}

// Formats each part as an f-string would, so numbers and None are accepted: None reads "None".
// PyUnicode_Join alone would reject them.
py::str concat(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle p : parts) {
        PyObject* s = PyObject_Format(p.ptr(), nullptr);
        if (!s) throw py::error_already_set();
        pieces.append(py::reinterpret_steal<py::object>(s));
    }
    return concat_all(pieces);
}

py::object call_with_mapping(py::handle fn, py::handle mapping) {
    py::dict kwargs;
    // Tested before the merge, which would otherwise fail on the missing keys method with a
    // different error.
    if (!PyDict_Check(mapping.ptr()) && !rt::has_attr(mapping, "keys")) {
        // The text CPython gives for f(**value) with a value that is no mapping.
        py::object module = rt::attr_or_none(fn, "__module__");
        py::object qualname = rt::attr_or_none(fn, "__qualname__");
        // A callable without a qualified name is shown by its repr, with no module and no
        // parentheses.
        std::string where = qualname.is_none() ? std::string(py::str(py::repr(fn)))
                                               : (module.is_none() ? "" : std::string(py::str(module)) + ".") +
                                                     std::string(py::str(qualname)) + "()";
        rt::raise(PyExc_TypeError, where + " argument after ** must be a mapping, not " +
                                       Py_TYPE(mapping.ptr())->tp_name);
    }
    // Merging into a fresh dictionary keeps the callee from changing the caller's mapping through
    // its keyword arguments.
    if (PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
    PyObject* result = PyObject_Call(fn.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Accepts any iterable and reads it to its end before counting. Callers can then index up to count
// - 1 without a check of their own, as a wrong length raises ValueError here.
py::tuple unpack(py::handle value, std::size_t count) {
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(value.ptr()));
    if (!items) throw py::error_already_set();
    std::size_t got = py::len(items);
    if (got > count) rt::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
    if (got < count)
        rt::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) + ", got " +
                                        std::to_string(got) + ")");
    return items;
}

py::object utc_now_iso(const rt::Args& a) {
    py::object now = a.global("datetime").attr("now")(a.global("timezone").attr("utc"));
    // A fixed timespec keeps the width constant: without it isoformat drops the fraction when the
    // microseconds are zero, where this gives ".000000+00:00" at the end.
    return rt::call(now.attr("isoformat"), {}, {{"timespec", rt::name("microseconds")}});
}

}  // namespace vesk_agents::utils::a2a_connector
