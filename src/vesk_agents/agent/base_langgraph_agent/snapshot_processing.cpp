// BaseLangGraphAgent: one state snapshot of the graph (an item of the values
// stream mode) becomes the events of its new messages. The snapshot carries
// the whole message list, so only the messages beyond the stream's count are
// parsed; its artifacts are de-duplicated per stream and handed to the next
// event, its metadata is laid under every event's, and its references and
// total usage go onto a final response.
#include "event_stream_groups.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

namespace {

using rt::Args;
using rt::Param;

// SHA-256 of "<data>:<name>": type, description, MIME type and metadata take
// no part, so equal data under an equal name is one artifact. Text holding a
// lone surrogate is hashed by its surrogatepass bytes.
py::object artifact_hash(const Args& a, py::handle artifact) {
    py::object data = get_or(artifact, "data", py::str(""));
    py::object name = get_or(artifact, "name", py::str(""));
    py::object text = cat(data, ":", name);
    py::object digest = a.global("hashlib").attr("sha256"_n)(text.attr("encode"_n)("utf-8", "surrogatepass"));
    return digest.attr("hexdigest"_n)();
}

py::object process_artifacts(Args& a) {
    py::object self = a[0], item = a[1], pending = a[2], seen = a[3];
    py::object artifacts = get_or_none(item, "artifacts");
    if (!truthy(artifacts)) return py::none();
    a.global("logger").attr("info"_n)(agent_text(self, "Artifacts: ", py::len(artifacts)));
    for (py::handle artifact : artifacts) {
        py::object digest = artifact_hash(a, artifact);
        if (contains(seen, digest)) continue;
        pending.attr("append"_n)(artifact);
        seen.attr("add"_n)(digest);
    }
    return py::none();
}

// pending[start:stop] = artifacts (None for an open end).
void set_slice(py::handle pending, py::handle start, py::handle stop, const py::list& artifacts) {
    py::object slice = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    if (!slice) throw py::error_already_set();
    if (PyObject_SetItem(pending.ptr(), slice.ptr(), artifacts.ptr()) < 0) throw py::error_already_set();
}

// pending[0:0] = artifacts: artifacts taken by events that were never
// yielded go back in front of the ones collected after them.
void put_back(py::handle pending, const py::list& artifacts) {
    if (PyList_GET_SIZE(artifacts.ptr()) == 0) return;
    py::int_ front(0);
    set_slice(pending, front, front, artifacts);
}

py::object process_a2a_stream_item(Args& a) {
    py::object self = a[0], item = a[1], pending = a[2], seen = a[3], count = a[4];
    py::list events;
    bool is_final = false;
    self.attr("_process_artifacts"_n)(item, pending, seen);
    py::object references = get_or(item, "references", py::list());
    if (!contains(item, "messages"_n)) return py::make_tuple(events, false, count);
    py::object messages = item["messages"_n];
    if (!truthy(messages)) return py::make_tuple(events, false, count);

    Py_ssize_t start = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
    if (start == -1 && PyErr_Occurred()) throw py::error_already_set();
    PyObject* fresh_p = PySequence_GetSlice(messages.ptr(), start, PY_SSIZE_T_MAX);
    if (!fresh_p) throw py::error_already_set();
    py::object fresh = py::reinterpret_steal<py::object>(fresh_p);
    py::int_ new_count(py::len(messages));

    // Artifacts that this snapshot's events took from the pending list: when
    // the snapshot fails before its events reach the consumer, they go back,
    // so that the failure item still carries them.
    py::list taken;
    try {
        py::object parse = self.attr("_parse_a2a_stream_message"_n);
        py::object should_yield = self.attr("_should_yield_a2a_event"_n);
        py::object enhance = self.attr("_enhance_event_with_context"_n);
        for (py::handle message : fresh) {
            auto [event, message_final] = unpack_pair(parse(message));
            bool final_message = truthy(message_final);
            if (truthy(event) && truthy(should_yield(event))) {
                py::list before = new_list(pending);
                try {
                    enhance(event, item, pending, references, final_message);
                } catch (py::error_already_set&) {
                    // The event failed half-way: the pending list goes back
                    // to what it was before it.
                    set_slice(pending, py::none(), py::none(), before);
                    throw;
                }
                if (PyList_GET_SIZE(before.ptr()) > 0 && !truthy(pending)) taken.attr("extend"_n)(before);
                events.append(event);
            }
            if (final_message) is_final = true;
        }
    } catch (py::error_already_set&) {
        put_back(pending, taken);
        throw;
    }
    return py::make_tuple(events, is_final, new_count);
}

py::object enhance_event_with_context(Args& a) {
    py::object self = a[0], event = a[1], item = a[2], pending = a[3], references = a[4], is_final = a[5];
    self.attr("_merge_event_metadata"_n)(event, item);
    self.attr("_attach_pending_artifacts"_n)(event, pending);
    bool final_event = truthy(is_final);
    if (final_event && truthy(references)) self.attr("_attach_references_to_final_event"_n)(event, references);
    if (final_event) {
        py::object key = a.global("TOTAL_USAGE_KEY");
        py::object usage = get_or_none(item, key);
        if (truthy(usage)) event[key] = usage;
    }
    return py::none();
}

// The event's ids first, then the state's; None and repeats are passed over.
py::object merge_previous_step_ids(Args& a) {
    py::object state_prev = a[1], event_prev = a[2];
    if (state_prev.is_none() && event_prev.is_none()) return py::none();
    auto list_or_none = [](py::handle v) { return v.is_none() || PyList_Check(v.ptr()); };
    if (!list_or_none(state_prev) && !list_or_none(event_prev)) return py::none();
    py::list merged;
    for (py::handle side : {event_prev, state_prev}) {
        if (!PyList_Check(side.ptr())) continue;
        for (py::handle id : side) {
            if (id.is_none() || contains(merged, id)) continue;
            merged.append(id);
        }
    }
    return merged;
}

// The run's metadata (in the state) lies under the event's own; the two link
// lists are merged.
py::object merge_event_metadata(Args& a) {
    py::object self = a[0], event = a[1], item = a[2];
    py::object state_md = get_or(item, "metadata", py::dict());
    py::object event_md = get_or(event, "metadata", py::dict());
    py::object merged;
    if (PyDict_Check(state_md.ptr()) && PyDict_Check(event_md.ptr())) {
        py::dict combined;
        if (PyDict_Update(combined.ptr(), state_md.ptr()) < 0) throw py::error_already_set();
        if (PyDict_Update(combined.ptr(), event_md.ptr()) < 0) throw py::error_already_set();
        py::object state_prev = get_or_none(state_md, "previous_step_ids");
        py::object event_prev = get_or_none(event_md, "previous_step_ids");
        if (!truthy(state_prev)) state_prev = py::list();
        if (!truthy(event_prev)) event_prev = py::list();
        py::object ids = self.attr("_merge_previous_step_ids"_n)(state_prev, event_prev);
        if (!ids.is_none()) combined["previous_step_ids"_n] = ids;
        merged = std::move(combined);
    } else {
        merged = truthy(state_md) ? state_md : event_md;
    }
    event["metadata"_n] = merged;
    return py::none();
}

py::object attach_pending_artifacts(Args& a) {
    py::object event = a[1], pending = a[2];
    if (!truthy(pending)) return py::none();
    event["artifacts"_n] = new_list(pending);
    // Emptied in place: the stream's record keeps the same list.
    pending.attr("clear"_n)();
    return py::none();
}

py::object attach_references_to_final_event(Args& a) {
    py::object event = a[1], references = a[2];
    if (truthy(references)) event["references"_n] = references;
    return py::none();
}

}  // namespace

void define_snapshot_processing(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Any = g["Any"];
    py::object Optional = g["Optional"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle list_t = rt::type(PyList_Type);
    py::handle set_t = rt::type(PySet_Type);
    py::handle int_t = rt::type(PyLong_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::object item_t = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object event_t = g["A2AEvent"];
    py::object triple_t = rt::type(PyTuple_Type)[py::make_tuple(py::object(list_t[event_t]), bool_t, int_t)];
    py::object id_t = rt::import("typing").attr("Union")[py::make_tuple(str_t, int_t)];
    py::object ids_t = Optional[py::object(list_t[Optional[id_t]])];

    c.def("_process_artifacts",
          {Param("self"), Param("item").ann(item_t), Param("pending_artifacts").ann(list_t),
           Param("seen_artifact_hashes").ann(set_t)},
          process_artifacts, "Move the snapshot's artifacts that this stream has not met yet to the pending list.",
          py::none());
    c.def("_process_a2a_stream_item",
          {Param("self"), Param("item").ann(item_t), Param("pending_artifacts").ann(list_t),
           Param("seen_artifact_hashes").ann(set_t), Param("processed_message_count").ann(int_t)},
          process_a2a_stream_item,
          "Turn a state snapshot into the events of its new messages.\n\n"
          "Returns (events, whether one of the messages ends the run, the new processed-message count).",
          triple_t);
    c.def("_enhance_event_with_context",
          {Param("self"), Param("event_data").ann(event_t), Param("stream_item").ann(item_t),
           Param("pending_artifacts").ann(list_t), Param("references").ann(list_t), Param("is_final").ann(bool_t)},
          enhance_event_with_context,
          "Give an event the snapshot's metadata and the pending artifacts; a final one also its references\n"
          "and total usage.",
          py::none());
    c.def("_merge_previous_step_ids", {Param("self"), Param("state_prev").ann(ids_t), Param("event_prev").ann(ids_t)},
          merge_previous_step_ids, "Merge two lists of step ids: the event's first, each id once, None dropped.",
          ids_t);
    c.def("_merge_event_metadata", {Param("self"), Param("event_data").ann(event_t), Param("stream_item").ann(item_t)},
          merge_event_metadata, "Lay the snapshot's metadata under the event's own, merging their step links.",
          py::none());
    c.def("_attach_pending_artifacts",
          {Param("self"), Param("event_data").ann(event_t), Param("pending_artifacts").ann(list_t)},
          attach_pending_artifacts, "Hand every pending artifact to the event and empty the pending list.",
          py::none());
    c.def("_attach_references_to_final_event",
          {Param("self"), Param("event_data").ann(event_t), Param("references").ann(list_t)},
          attach_references_to_final_event, "Give a final event the snapshot's references, when there are any.",
          py::none());
}

}  // namespace vesk_agents::agent::base_langgraph_agent
