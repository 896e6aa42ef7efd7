// Conversion of artifact updates into client result dictionaries, and the
// per-call collection of distinct artifacts. All chunks of one streamed
// artifact share a de-duplication key, so only its first chunk is collected,
// and a text appended to an artifact already listed belongs to its entry;
// every file of an artifact is an entry of its own. The text of every
// artifact is kept across its appended chunks, so an artifact reads whole at
// its last chunk. A last chunk closes its artifact only: the remote task goes
// on until its final status. Only the closing chunk of this package's own
// servers' answer ("streaming_response" after streamed chunks,
// "final_response" alone) carries the final answer with every artifact
// collected; the stream makes it the final result when the task's end that
// follows adds nothing (transport.cpp).
#include "groups.hpp"

namespace vesk_agents::utils::a2a_connector {

// The artifact dictionary's shape, shared with the conversion of tasks so a
// file reads the same whether it was streamed or came in a finished task.
py::dict base_artifact_response(py::handle artifact) {
    return make_dict({{"artifact_id", artifact.attr("artifactId")},
                      {"artifact_name", artifact.attr("name")},
                      {"description", artifact.attr("description")}});
}

namespace {

// The file object of a part, or None when the part holds no file.
py::object file_of(py::handle part) {
    py::object root = rt::attr_or_none(part, "root");
    return root.is_none() ? root : rt::attr_or_none(root, "file");
}

// Fills the file-form keys of an artifact dictionary from one file object.
void fill_file_form(const rt::Args& a, py::handle file_info, py::handle response) {
    set_item(response, "content_type", rt::name("file"));
    set_item(response, "mime_type",
             rt::has_attr(file_info, "mimeType")
                 ? file_info.attr("mimeType")
                 : py::reinterpret_borrow<py::object>(rt::name("application/octet-stream")));
    set_item(response, "file_name",
             rt::has_attr(file_info, "name") ? file_info.attr("name") : get(response, "artifact_name"));
    a.global("A2AConnector").attr("_extract_file_content")(file_info, response);
}

}  // namespace

// The first file part counts; later parts are ignored.
bool complete_file_form(const rt::Args& a, py::handle parts, py::handle response) {
    for (py::handle part : parts) {
        py::object file = file_of(part);
        if (file.is_none()) continue;
        fill_file_form(a, file, response);
        return true;
    }
    return false;
}

namespace {

// The file-form dictionary of every file part among `parts`, in order, each
// started from `base(file)`.
template <class Base>
py::list file_forms(const rt::Args& a, py::handle parts, Base base) {
    py::list files;
    for (py::handle part : parts) {
        py::object file = file_of(part);
        if (file.is_none()) continue;
        py::dict form = base(file);
        fill_file_form(a, file, form);
        files.append(form);
    }
    return files;
}

}  // namespace

py::list file_dicts(const rt::Args& a, py::handle artifact, py::handle parts) {
    return file_forms(a, parts, [&](py::handle) { return base_artifact_response(artifact); });
}

py::list message_file_dicts(const rt::Args& a, py::handle message) {
    py::object parts = message.is_none() ? py::object(py::none()) : rt::attr_or_none(message, "parts");
    if (!rt::truthy(parts)) return py::list();
    return file_forms(a, parts, [](py::handle file) {
        return make_dict(
            {{"artifact_id", py::none()}, {"artifact_name", rt::attr_or_none(file, "name")}, {"description", py::none()}});
    });
}

namespace {

// Adds one entry, the last of `count` collected, to the index.
void index_entry(py::handle index, py::handle entry, std::size_t count) {
    if (!PyDict_SetDefault(index[rt::name("by_name")].ptr(), get(entry, "name").ptr(), entry.ptr()))
        throw py::error_already_set();
    index[rt::name("ids")].attr("add")(get(entry, "artifact_id"));
    set_item(index, "count", py::int_(count));
}

// The index of the tracker's collected entries: {"count": how many it
// covers, "by_name": name -> first entry, "ids": artifact ids}.
py::object entry_index(py::handle tracker) {
    py::object collected = tracker[rt::name("collected_artifacts")];
    py::object index = get(tracker, "entry_index");
    if (!index.is_none() && get(index, "count").equal(py::int_(py::len(collected)))) return index;
    py::object ids = py::reinterpret_steal<py::object>(PySet_New(nullptr));
    if (!ids) throw py::error_already_set();
    index = make_dict({{"count", py::int_(0)}, {"by_name", py::dict()}, {"ids", ids}});
    std::size_t count = 0;
    for (py::handle entry : collected) index_entry(index, entry, ++count);
    set_item(tracker, "entry_index", index);
    return index;
}

}  // namespace

py::object first_entry_named(py::handle tracker, py::handle name) {
    py::object by_name = entry_index(tracker)[rt::name("by_name")];
    PyObject* entry = PyDict_GetItemWithError(by_name.ptr(), name.ptr());
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    return entry ? py::reinterpret_borrow<py::object>(entry) : py::object(py::none());
}

bool artifact_collected(py::handle tracker, py::handle artifact_id) {
    return rt::contains(entry_index(tracker)[rt::name("ids")], artifact_id);
}

py::list collect_new_entries(const rt::Args& a, py::handle artifact_dicts, py::handle tracker) {
    py::object connector = a.global("A2AConnector");
    py::object seen = tracker[rt::name("seen_artifact_hashes")];
    py::object collected = tracker[rt::name("collected_artifacts")];
    py::list fresh;
    for (py::handle d : artifact_dicts) {
        py::object key = connector.attr("_create_artifact_hash")(d);
        if (rt::contains(seen, key)) continue;
        seen.attr("add")(key);
        py::object dump = connector.attr("_create_artifact_info")(d, get(d, "artifact_name")).attr("model_dump")();
        py::object index = entry_index(tracker);
        collected.attr("append")(dump);
        index_entry(index, dump, py::len(collected));
        fresh.append(dump);
    }
    return fresh;
}

py::object interim_closing_result(const rt::Args& a, py::handle result, py::handle event, py::handle tracker) {
    py::object copy = py::reinterpret_steal<py::object>(PyDict_Copy(result.ptr()));
    if (!copy) throw py::error_already_set();
    set_item(copy, "task_state", rt::name("working"));
    set_item(copy, "final", Py_False);
    set_item(copy, "metadata", a.global("A2AConnector")
                                   .attr("_extract_artifact_metadata")(event, get(copy, "content"), py::bool_(false)));
    // A closing chunk that came after this one gave the tracker's answer now:
    // that answer still ends the reply.
    py::object answered = get(tracker, "final_answer");
    if (PyDict_Check(answered.ptr()) && get(answered, "event").is(event))
        set_item(answered, "artifact_count", py::none());
    return copy;
}

bool is_answer_closing_name(py::handle name) {
    return name.equal(rt::name("final_response")) || name.equal(rt::name("streaming_response"));
}

py::object entry_key(const rt::Args& a, py::handle entry) {
    py::dict view = make_dict({{"artifact_id", get(entry, "artifact_id")},
                               {"artifact_name", get(entry, "name")},
                               {"content_type", get(entry, "content_type")},
                               {"mime_type", get(entry, "mime_type")},
                               {"file_name", get(entry, "file_name")},
                               {"file_data", get(entry, "file_data")},
                               {"file_uri", get(entry, "file_uri")}});
    return a.global("A2AConnector").attr("_create_artifact_hash")(view);
}

py::object message_content(py::handle texts, py::handle file_dicts) {
    py::str joined = join_lines(texts);
    if (rt::truthy(joined) || !rt::truthy(file_dicts)) return joined;
    py::list descriptions;
    for (py::handle d : file_dicts) descriptions.append(get(d, "content"));
    return join_lines(descriptions);
}

py::object artifact_info_of(const rt::Args& a, py::handle d, py::handle name, py::handle parts) {
    return rt::call(a.global("ArtifactInfo"), {},
                    {{"artifact_id", get(d, "artifact_id")},
                     {"name", name},
                     {"content_type", get(d, "content_type")},
                     {"mime_type", get(d, "mime_type")},
                     {"file_name", get(d, "file_name")},
                     {"has_file_data", py::bool_(rt::contains(d, rt::name("file_data")))},
                     {"has_file_uri", py::bool_(rt::contains(d, rt::name("file_uri")))},
                     {"file_data", get(d, "file_data")},
                     {"file_uri", get(d, "file_uri")},
                     {"description", get(d, "description")},
                     {"parts", parts}});
}

namespace {

using rt::Args;
using rt::Param;

bool is_final_response_name(py::handle name) { return name.equal(rt::name("final_response")); }

// Whether an artifact dictionary is in text form (text or data parts).
bool carries_text(py::handle artifact_dict) {
    py::object type = get(artifact_dict, "content_type");
    return type.equal(rt::name("text")) || type.equal(rt::name("data"));
}

// The whole text the chunks of an artifact in text form carried so far; the
// update's own content for any other.
py::object whole_text(py::handle tracker, py::handle artifact_dict) {
    py::object pieces = carries_text(artifact_dict)
                            ? py::object(artifact_pieces(tracker).attr("get")(get(artifact_dict, "artifact_id")))
                            : py::object(py::none());
    return pieces.is_none() ? get(artifact_dict, "content") : py::object(join_pieces(pieces));
}

// The entries an artifact dictionary collects: one per file when it holds
// files beside its text or more than one file, else itself.
py::object entries_of(py::handle artifact_dict) {
    py::object files = get(artifact_dict, "files");
    if (!files.is_none()) return files;
    py::list single;
    single.append(artifact_dict);
    return single;
}

// Keeps the text of an update in the tracker: a chunk that appends adds its
// text to the pieces its artifact has so far; any other chunk starts anew.
// The pieces are joined only when the whole text is read, so a long answer
// streamed in many small chunks is not copied again at every chunk. A chunk
// of data stands apart from its neighbours; text chunks run on.
void record_artifact_text(py::handle event, py::handle artifact_dict, py::handle tracker) {
    if (!carries_text(artifact_dict)) return;
    py::object texts = artifact_pieces(tracker);
    py::object id = get(artifact_dict, "artifact_id");
    py::object pieces = texts.attr("get")(id);
    bool appends = rt::attr_or_none(event, "append").ptr() == Py_True;
    if (!appends || pieces.is_none()) {
        pieces = py::list();
        set_item(texts, id, pieces);
    }
    bool data = get(artifact_dict, "content_type").equal(rt::name("data"));
    pieces.attr("append")(piece(get(artifact_dict, "content"), data));
}

// _handle_artifact_update_event(event, artifact_tracker)
py::object handle_artifact_update_event(Args& a) {
    py::object event = a[0];
    py::object tracker = a[1];
    py::object connector = a.global("A2AConnector");
    py::object artifact_response = connector.attr("_handle_artifact_update")(event);
    if (!rt::truthy(artifact_response)) return py::none();
    record_artifact_text(event, artifact_response, tracker);
    // Only a flag that is exactly True closes the artifact; a closing chunk
    // always gives a result.
    bool closes = rt::attr_or_none(event, "lastChunk").ptr() == Py_True;
    if (!rt::truthy(connector.attr("_process_artifact_collection")(artifact_response, tracker, py::bool_(closes))))
        return py::none();
    py::bool_ is_final(closes && is_answer_closing_name(get(artifact_response, "artifact_name")));
    py::tuple determined =
        unpack(connector.attr("_determine_artifact_response_content")(artifact_response, tracker, is_final), 3);
    // The artifact reads whole at its last chunk.
    py::object content = closes && !is_final ? whole_text(tracker, artifact_response) : py::object(determined[0]);
    if (is_final) {
        // What the answer said, how much was collected with it and the chunk
        // that gave it: a bare completion notice after it adds nothing.
        py::object collected = tracker[rt::name("collected_artifacts")];
        set_item(tracker, "final_answer", answer_record(determined[0], py::int_(py::len(collected)), event));
    }
    return connector.attr("_create_artifact_response")(event, content, determined[1], determined[2], is_final);
}

// _process_artifact_collection(artifact_dict, artifact_tracker, is_final_response):
// False when the update yields no result.
py::object process_artifact_collection(Args& a) {
    py::object artifact = a[0];
    py::object tracker = a[1];
    py::object name = get(artifact, "artifact_name");
    py::object entries = entries_of(artifact);
    // The answer of a task that streamed nothing before it is never
    // collected; only the files it carries are.
    if (is_final_response_name(name)) {
        py::list files;
        for (py::handle entry : entries) {
            if (get(entry, "content_type").equal(rt::name("file"))) files.append(entry);
        }
        if (files.empty()) return py::bool_(true);
        entries = files;
    }
    // A text appended to an artifact already listed belongs to its entry.
    if (carries_text(artifact) && !rt::contains(artifact, rt::name("files")) &&
        artifact_collected(tracker, get(artifact, "artifact_id")))
        entries = py::list();
    py::list fresh = collect_new_entries(a, entries, tracker);
    if (fresh.empty()) {
        a.global("logger").attr("debug")(concat({rt::name("Skipping duplicate artifact: "), name}));
        return py::bool_(rt::truthy(a[2]));
    }
    // The entries this update added, for its own result.
    set_item(artifact, "collected", fresh);
    return py::bool_(true);
}

// _create_artifact_info(artifact_dict, artifact_name)
py::object create_artifact_info(Args& a) { return artifact_info_of(a, a[0], a[1], py::none()); }

// _determine_artifact_response_content(artifact_dict, artifact_tracker, is_final_response)
// -> (content, task_state, artifacts)
py::object determine_artifact_response_content(Args& a) {
    py::object artifact = a[0];
    py::object collected = a[1][rt::name("collected_artifacts")];
    py::object content = get(artifact, "content");
    py::object name = get(artifact, "artifact_name");
    // The final answer comes with every artifact collected so far. Its
    // content is the whole text its chunks carried, but for the closing
    // chunk of "streaming_response" of this package's servers, which holds
    // the final answer on its own, the chunks before it being the agent's
    // interim texts.
    if (rt::truthy(a[2])) {
        if (!name.equal(rt::name("streaming_response"))) content = whole_text(a[1], artifact);
        py::list all = rt::list_of(collected);
        return py::make_tuple(content, rt::name("completed"), all);
    }
    py::list own;
    py::object first = is_final_response_name(name) ? py::object(py::none()) : first_entry_named(a[1], name);
    if (!first.is_none()) own.append(first);
    // An update of several files reports all it added.
    if (rt::contains(artifact, rt::name("files"))) {
        for (py::handle entry : get(artifact, "collected", py::list())) {
            if (!entry.is(first)) own.append(entry);
        }
    }
    return py::make_tuple(content, rt::name("working"), own);
}

// _create_artifact_response(event, content, task_state, response_artifacts, is_final_response)
py::object create_artifact_response(Args& a) {
    py::object event = a[0];
    py::object metadata = a.global("A2AConnector").attr("_extract_artifact_metadata")(event, a[1], a[4]);
    return make_dict({{"status", rt::name("success")},
                      {"task_state", a[2]},
                      {"content", a[1]},
                      {"artifacts", a[3]},
                      {"final", a[4]},
                      {"task_id", event.attr("taskId")},
                      {"context_id", event.attr("contextId")},
                      {"metadata", metadata}});
}

// _extract_artifact_metadata(event, content, is_final_response): the step
// metadata of the answer, with the update's own metadata laid over it.
py::object extract_artifact_metadata(Args& a) {
    bool is_final = rt::truthy(a[2]);
    py::object status = a.global("Status").attr(is_final ? "FINISHED" : "RUNNING");
    py::object base =
        rt::call(a.global("create_metadata"), {}, {{"content", a[1]}, {"is_final", a[2]}, {"status", status}});
    py::dict result = py::reinterpret_steal<py::dict>(PyDict_Copy(base.ptr()));
    if (!result) throw py::error_already_set();
    py::object own = rt::attr_or_none(a[0], "metadata");
    if (rt::truthy(own) && PyDict_Check(own.ptr())) {
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(own)) {
            set_item(result, py::str(key), value);
        }
    }
    return result;
}

// _handle_artifact_update(event): the artifact dictionary, or None. Text and
// data parts make the text form (data parts alone the "data" form); its files
// travel with it under "files". Without text, the first file makes the file
// form, and further files go under "files" with it.
py::object handle_artifact_update(Args& a) {
    py::object event = a[0];
    py::object artifact = rt::attr_or_none(event, "artifact");
    if (!rt::truthy(artifact)) return py::none();
    py::object parts = artifact.attr("parts");
    if (!rt::truthy(parts)) return py::none();
    py::object connector = a.global("A2AConnector");
    py::object response = connector.attr("_create_base_artifact_response")(event);
    py::list texts = part_texts(a, parts);
    py::list files = file_dicts(a, artifact, parts);
    if (!texts.empty()) {
        response = connector.attr("_create_text_artifact_response")(response, texts);
        if (!rt::truthy(a.global("get_text_parts")(parts))) set_item(response, "content_type", rt::name("data"));
        if (!files.empty()) set_item(response, "files", files);
        return response;
    }
    response = connector.attr("_create_file_artifact_response")(event, response);
    if (!response.is_none() && py::len(files) > 1) {
        py::list contents;
        for (py::handle file : files) contents.append(get(file, "content"));
        set_item(response, "content", join_lines(contents));
        set_item(response, "files", files);
    }
    return response;
}

// _create_base_artifact_response(event)
py::object create_base_artifact_response(Args& a) { return base_artifact_response(a[0].attr("artifact")); }

// _create_text_artifact_response(artifact_response, texts)
py::object create_text_artifact_response(Args& a) {
    py::object response = a[0];
    set_item(response, "content_type", rt::name("text"));
    set_item(response, "content", join_lines(a[1]));
    return response;
}

// _create_file_artifact_response(event, artifact_response)
py::object create_file_artifact_response(Args& a) {
    if (!complete_file_form(a, a[0].attr("artifact").attr("parts"), a[1])) return py::none();
    return a[1];
}

// _extract_file_content(file_info, artifact_response): inline bytes, else a
// URI, else a note that the file came without content.
py::object extract_file_content(Args& a) {
    py::object file_info = a[0];
    py::object response = a[1];
    py::object data = rt::attr_or_none(file_info, "bytes");
    py::object uri = rt::truthy(data) ? py::object(py::none()) : rt::attr_or_none(file_info, "uri");
    if (rt::truthy(data)) set_item(response, "file_data", data);
    if (rt::truthy(uri)) set_item(response, "file_uri", uri);
    set_item(response, "content", file_description(get(response, "file_name"), data, uri));
    return py::none();
}

// _create_artifact_hash(artifact_response): the key of an artifact within one
// reply, from its content type, id, MIME type and name (not its content), and
// for a file also from the file itself (its name and where its content is), so
// that the files of one artifact are told apart while a file sent again is not.
py::object create_artifact_hash(Args& a) {
    py::object d = a[0];
    py::object hashlib = a.global("hashlib");
    py::list pairs;
    pairs.append(py::make_tuple(rt::name("content_type"), get(d, "content_type")));
    if (get(d, "content_type").equal(rt::name("file"))) {
        py::object where = get(d, "file_uri");
        py::object data = get(d, "file_data");
        if (where.is_none() && !data.is_none())
            where = hashlib.attr("sha256")(data.attr("encode")(rt::name("utf-8"))).attr("hexdigest")();
        pairs.append(py::make_tuple(rt::name("file"), where));
        pairs.append(py::make_tuple(rt::name("file_name"), get(d, "file_name")));
    }
    pairs.append(py::make_tuple(rt::name("id"), get(d, "artifact_id")));
    pairs.append(py::make_tuple(rt::name("mime_type"), get(d, "mime_type")));
    pairs.append(py::make_tuple(rt::name("name"), get(d, "artifact_name")));
    py::object text = py::str(pairs);
    py::object digest = hashlib.attr("sha256")(text.attr("encode")(rt::name("utf-8")));
    return digest.attr("hexdigest")();
}

}  // namespace

void define_artifact_conversion(rt::ClassBuilder& c) {
    c.static_method("_handle_artifact_update_event", {Param("event"), Param("artifact_tracker")},
                    handle_artifact_update_event, "Convert an artifact update into a result; None when it yields nothing.");
    c.static_method("_process_artifact_collection",
                    {Param("artifact_dict"), Param("artifact_tracker"), Param("is_final_response")},
                    process_artifact_collection,
                    "Collect a new artifact once; False when the update yields no result.");
    c.static_method("_create_artifact_info", {Param("artifact_dict"), Param("artifact_name")}, create_artifact_info,
                    "Build the ArtifactInfo of an artifact dictionary.");
    c.static_method("_determine_artifact_response_content",
                    {Param("artifact_dict"), Param("artifact_tracker"), Param("is_final_response")},
                    determine_artifact_response_content,
                    "Content, task state and artifact list of an artifact result.");
    c.static_method("_create_artifact_response",
                    {Param("event"), Param("content"), Param("task_state"), Param("response_artifacts"),
                     Param("is_final_response")},
                    create_artifact_response, "Build the result of an artifact update.");
    c.static_method("_extract_artifact_metadata", {Param("event"), Param("content"), Param("is_final_response")},
                    extract_artifact_metadata, "Step metadata of an artifact result, the update's metadata over it.");
    c.static_method("_handle_artifact_update", {Param("event")}, handle_artifact_update,
                    "The artifact dictionary of an update, or None.");
    c.static_method("_create_base_artifact_response", {Param("event")}, create_base_artifact_response,
                    "Id, name and description of the update's artifact.");
    c.static_method("_create_text_artifact_response", {Param("artifact_response"), Param("texts")},
                    create_text_artifact_response, "Complete an artifact dictionary in text form.");
    c.static_method("_create_file_artifact_response", {Param("event"), Param("artifact_response")},
                    create_file_artifact_response, "Complete an artifact dictionary in file form, or give None.");
    c.static_method("_extract_file_content", {Param("file_info"), Param("artifact_response")}, extract_file_content,
                    "Fill the file-content keys of an artifact dictionary.");
    c.static_method("_create_artifact_hash", {Param("artifact_response")}, create_artifact_hash,
                    "De-duplication key of an artifact dictionary.");
}

}  // namespace vesk_agents::utils::a2a_connector
