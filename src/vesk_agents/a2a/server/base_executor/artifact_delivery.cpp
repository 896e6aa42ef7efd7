// BaseA2AExecutor: delivery of the artifacts that stream events carry — one
// A2A artifact with one text or file part per payload, sent once per task.
#include "groups.hpp"

namespace vesk_agents::a2a::server::base_executor {
namespace {

using rt::Args;
using rt::Param;

// The de-duplication key of a payload: its data, name and MIME type.
py::object artifact_hash(const Args& a, py::handle payload) {
    // Absent fields are hashed as empty strings, so a payload without a name and one whose name is
    // "" share a key. No other field takes part: two payloads that differ only in "description" or
    // "metadata" count as the same artifact for a task.
    return a.global("ArtifactHandler")
        .attr("generate_artifact_hash")(get(payload, "data", py::str("")), get(payload, "name", py::str("")),
                                        get(payload, "mime_type", py::str("")));
}

// "<name> (hash: <first eight>...)", as the delivery log lines show a payload.
py::str shown(py::handle payload, py::handle hash) {
    // The slice takes the first eight characters, so a hash starting "0123456789" is logged as
    // "(hash: 01234567...)". The shortened form serves the log only; comparisons use the whole
    // hash.
    return cat({get(payload, "name", py::str("unnamed")), py::str(" (hash: "), hash[py::slice(0, 8, 1)],
                py::str("...)")});
}

// _handle_artifact_event(self, payload, updater, task_id=None)
//
// A payload counts as delivered only once its event was enqueued: one whose
// building or sending failed is tried again when it comes again.
rt::Coro handle_artifact_event(Args a) {
    // The result is a failure flag rather than a success flag: true comes only from a send that
    // failed. A payload dropped for missing data, for being a duplicate or for failing to build
    // gives false, just like a successful send.
    py::object self = a[0], payload = a[1], updater = a[2], task_id = a[3];
    py::object logger = a.global("logger");
    try {
        py::object data = get(payload, "data");
        if (!rt::truthy(data)) {
            logger.attr("warning")("Artifact payload missing 'data' field");
            co_return false;
        }
        // An absent or empty task_id leaves nothing to file hashes or elapsed time under, so the
        // duplicate check, the cumulative time and the recording are all skipped together and the
        // payload is sent each time it comes.
        bool deduplicated = rt::truthy(task_id);
        if (deduplicated && rt::truthy(self.attr("_is_duplicate_artifact")(payload, task_id))) co_return false;

        // The steps are called through self, so a subclass that overrides one of them in Python is
        // honoured. None means the builder has already logged its own error, which is why nothing
        // is logged here.
        py::object artifact = self.attr("_create_a2a_artifact")(payload);
        if (artifact.is_none()) co_return false;

        py::object event_metadata;
        try {
            // The event gets a shallow copy because the cumulative time is written into it below.
            // The payload's own dictionary is also handed to the part in _create_artifact_part, so
            // writing into the original would change the payload and the part's metadata too.
            // Metadata that is not a dictionary becomes an empty one.
            py::object own = PyDict_Check(payload.ptr()) ? get(payload, "metadata") : py::object(py::none());
            event_metadata = PyDict_Check(own.ptr()) ? rt::type(PyDict_Type)(own) : py::object(py::dict());
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            logger.attr("warning")(
                cat({py::str("Failed to copy artifact metadata for task "), task_id, py::str(": "), error_text(e)}));
            // Metadata is secondary to the file itself: when copying fails, the artifact still
            // goes out with an empty dictionary.
            event_metadata = py::dict();
        }
        if (deduplicated) {
            try {
                // The return value is ignored; the method works by changing event_metadata in
                // place. Its failure is only logged, so the artifact is sent without the time
                // rather than not at all.
                self.attr("_apply_cumulative_time")(task_id, event_metadata);
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
                rt::Handling handling(e);
                logger.attr("warning")(cat({py::str("Failed to apply cumulative time to artifact metadata for task "),
                                            task_id, py::str(": "), error_text(e)}));
            }
        }
        py::object failed = co_await self.attr("_send_artifact_to_client")(artifact, updater,
                                                                            py::arg("metadata") = event_metadata);
        // The hash is stored after the await, on success only. Recording it before the send would
        // make a repeat of a failed payload look like a duplicate and lose it. setdefault covers
        // the case that the task's set, created by the duplicate check, has gone from the
        // dictionary while the send was awaited.
        if (deduplicated && !rt::truthy(failed)) {
            self.attr("_processed_artifacts").attr("setdefault")(task_id, py::set()).attr("add")(
                artifact_hash(a, payload));
        }
        co_return failed;
    } catch (py::error_already_set& e) {
        // Errors that rt::is_exception does not accept are passed on to the caller instead of
        // being turned into a logged false. The other handlers here follow the same rule.
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        logger.attr("error")(cat({py::str("Failed to process artifact payload: "), error_text(e)}),
                             py::arg("exc_info") = true);
    }
    co_return false;
}

// _is_duplicate_artifact(self, payload, task_id): true when the task has
// delivered a payload of the same hash; the hash is recorded by
// _handle_artifact_event once the artifact was sent.
py::object is_duplicate_artifact(Args& a) {
    py::object self = a[0], payload = a[1], task_id = a[2];
    py::object hash = artifact_hash(a, payload);
    py::object processed = self.attr("_processed_artifacts");
    // The first payload of a task creates its empty set, so the lookup below cannot fail on a
    // missing key. For a task "t1" the first call leaves {"t1": set()} and returns false; an equal
    // payload returns true only after the first one was sent and its hash added.
    if (!contains(processed, task_id)) processed[task_id] = py::set();
    py::object logger = a.global("logger");
    if (contains(processed[task_id], hash)) {
        logger.attr("warning")(cat({py::str("Skipping duplicate artifact: "), shown(payload, hash)}));
        return py::bool_(true);
    }
    logger.attr("info")(cat({py::str("Processing new artifact: "), shown(payload, hash)}));
    return py::bool_(false);
}

// _create_a2a_artifact(self, payload)
py::object create_a2a_artifact(Args& a) {
    py::object self = a[0], payload = a[1];
    try {
        // A part that could not be built ends the work here with None, since an artifact without
        // content would be of no use to the client. The single part is wrapped in Part as its root
        // and placed in a one-element list.
        py::object part = self.attr("_create_artifact_part")(payload);
        if (part.is_none()) return py::none();
        py::list parts;
        parts.append(a.global("Part")(py::arg("root") = part));
        return a.global("new_artifact")(py::arg("parts") = parts,
                                        py::arg("name") = get(payload, "name", py::str("Generated Artifact")),
                                        py::arg("description") = get(payload, "description", py::str("")));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        a.global("logger").attr("error")(cat({py::str("Failed to create artifact: "), error_text(e)}));
        return py::none();
    }
}

// _create_artifact_part(self, payload): text-like content travels as readable
// text, everything else as a file part with the base64 data unchanged.
py::object create_artifact_part(Args& a) {
    py::object payload = a[1];
    try {
        py::object metadata = get(payload, "metadata");
        py::object TextPart = a.global("TextPart");
        // Presence of the "text" key decides, not its value, so an empty text still yields a text
        // part and wins over any "data". Without that key, a MIME type starting with "text/"
        // selects the text form.
        bool has_text = contains(payload, rt::name("text"));
        if (has_text || (contains(payload, rt::name("mime_type")) &&
                         rt::truthy(payload[rt::name("mime_type")].attr("startswith")("text/")))) {
            py::object text;
            if (has_text) {
                text = payload[rt::name("text")];
            } else {
                // Data is base64 of UTF-8 text here: "aGk=" with "text/plain" becomes the text
                // "hi". Invalid base64 padding or bytes that are not UTF-8 raise, and the handler
                // below turns that into None, so the payload is dropped rather than sent as a
                // file.
                py::object raw = a.global("base64").attr("b64decode")(get(payload, "data", py::str("")));
                text = raw.attr("decode")("utf-8");
            }
            return TextPart(py::arg("kind") = "text", py::arg("text") = text, py::arg("metadata") = metadata);
        }
        // Reached for non-text MIME types and for payloads without one. For example,
        // "application/pdf" keeps its type, while a missing type is announced as
        // "application/octet-stream".
        if (contains(payload, rt::name("data"))) {
            py::object file = a.global("FileWithBytes")(
                py::arg("bytes") = payload[rt::name("data")], py::arg("name") = get(payload, "name", py::str("artifact")),
                py::arg("mimeType") = get(payload, "mime_type", py::str("application/octet-stream")));
            return a.global("FilePart")(py::arg("kind") = "file", py::arg("file") = file,
                                        py::arg("metadata") = metadata);
        }
        // With neither text nor data, "content" is converted with str, so a number such as 5 is
        // sent as "5" and a missing value as an empty text.
        return TextPart(py::arg("kind") = "text", py::arg("text") = py::str(get(payload, "content", py::str(""))),
                        py::arg("metadata") = metadata);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        a.global("logger").attr("error")(cat({py::str("Failed to create artifact part: "), error_text(e)}));
        return py::none();
    }
}

// _send_artifact_to_client(self, artifact, updater, metadata=None): the
// metadata travels on the update event, not inside the artifact.
rt::Coro send_artifact_to_client(Args a) {
    py::object artifact = a[1], updater = a[2], metadata = a[3];
    py::object logger = a.global("logger");
    try {
        // The ids are taken from the updater, not from a task_id argument, so the event belongs to
        // the task the updater was made for. append and lastChunk stay None because the artifact
        // travels whole in one event.
        py::object event = a.global("TaskArtifactUpdateEvent")(
            py::arg("taskId") = updater.attr("task_id"), py::arg("contextId") = updater.attr("context_id"),
            py::arg("artifact") = artifact, py::arg("append") = py::none(), py::arg("lastChunk") = py::none(),
            py::arg("metadata") = metadata);
        co_await updater.attr("event_queue").attr("enqueue_event")(event);
        logger.attr("info")(cat({py::str("Successfully sent artifact '"), artifact.attr("name"), py::str("' to client")}));
        co_return false;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        logger.attr("error")(cat({py::str("Failed to send artifact to client: "), error_text(e)}));
    }
    // Reached only after a logged failure. The error becomes a return value so that
    // _handle_artifact_event can leave the payload unrecorded.
    co_return true;
}

// _process_event_artifacts(self, chunk, updater, task_id): in list order,
// each payload's send awaited before the next starts.
rt::Coro process_event_artifacts(Args a) {
    py::object self = a[0], chunk = a[1], updater = a[2], task_id = a[3];
    // Both a missing key and an empty or None list mean there is nothing to send, and an event
    // without files passes through without logging.
    if (!contains(chunk, rt::name("artifacts"))) co_return py::none();
    py::object artifacts = chunk[rt::name("artifacts")];
    if (!rt::truthy(artifacts)) co_return py::none();
    for (py::handle payload : artifacts) {
        // The returned failure flag is not looked at, so a payload that could not be sent does not
        // keep the later ones in the list from being tried.
        co_await self.attr("_handle_artifact_event")(payload, updater, task_id);
    }
    co_return py::none();
}

}  // namespace

void define_artifact_delivery(rt::ClassBuilder& c) {
    // The annotation types are looked up now, while the class is being built, so names such as
    // TextPart and TaskUpdater must already be in the module's globals. The method bodies look up
    // their globals when they run.
    py::object g = c.globals();
    py::object Any = g["Any"];
    py::object Optional = g["Optional"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object part_t = Optional[g["Union"][py::make_tuple(g["TextPart"], g["FilePart"])]];
    py::object artifact_t = rt::import_from("a2a.types", "Artifact");

    c.def("_handle_artifact_event",
          {Param("self"), Param("payload").ann(dict_str_any), Param("updater").ann(g["TaskUpdater"]),
           Param("task_id", py::none()).ann(Optional[str_t])},
          handle_artifact_event,
          "Turn one artifact payload into an A2A artifact and send it, once per task.\n\n"
          "Returns True when sending failed, False after sending or after dropping the payload.",
          bool_t);
    c.def("_is_duplicate_artifact", {Param("self"), Param("payload").ann(dict_str_any), Param("task_id").ann(str_t)},
          is_duplicate_artifact, "Return whether the task has already delivered an artifact with the same hash.",
          bool_t);
    c.def("_create_a2a_artifact", {Param("self"), Param("payload").ann(dict_str_any)}, create_a2a_artifact,
          "Build the A2A artifact of a payload, or None when it cannot be built.", Optional[artifact_t]);
    c.def("_create_artifact_part", {Param("self"), Param("payload").ann(dict_str_any)}, create_artifact_part,
          "Build the text part or file part of a payload, or None when it cannot be built.", part_t);
    // The parameter names are part of the calling contract: _handle_artifact_event passes metadata
    // by keyword. The order matters as well, since the body reads its arguments by position.
    c.def("_send_artifact_to_client",
          {Param("self"), Param("artifact").ann(artifact_t), Param("updater").ann(g["TaskUpdater"]),
           Param("metadata", py::none()).ann(Optional[dict_str_any])},
          send_artifact_to_client,
          "Send the artifact as a TaskArtifactUpdateEvent with the metadata on the event.\n\n"
          "Returns True when sending failed.",
          bool_t);
}

void define_event_artifacts(rt::ClassBuilder& c) {
    py::object g = c.globals();
    // task_id has no default here, unlike in _handle_artifact_event, so callers must pass one;
    // passing None or an empty string turns duplicate detection off for the whole list.
    c.def("_process_event_artifacts",
          {Param("self"), Param("chunk").ann(g["A2AEvent"]), Param("updater").ann(g["TaskUpdater"]),
           Param("task_id").ann(rt::type(PyUnicode_Type))},
          process_event_artifacts, "Send the artifacts attached to a stream event, in order.", py::none());
}

}  // namespace vesk_agents::a2a::server::base_executor
