// The operation groups of A2AConnector, each in its own file, registered by
// a2a_connector.cpp into one class builder in the class's definition order,
// and the small Python-semantics helpers they share.
//
// Every static operation reaches its siblings through the module global
// A2AConnector, looked up at call time, so that an operation replaced on the
// class (a subclass hook, unittest.mock.patch.object) is the one called.
#pragma once

#include <initializer_list>

#include "runtime/runtime.hpp"

namespace vesk_agents::utils::a2a_connector {

// _create_message_payload, _create_a2a_client, _create_streaming_request,
// _stream_and_process_messages, _raise_for_http_status, and the blocking
// road of cards that do not stream: _create_send_request,
// _send_and_process_message.
void define_transport(rt::ClassBuilder& c);
// _extract_task_info, _normalize_metadata_enums, _process_stream_chunk,
// _create_error_response.
void define_dispatch(rt::ClassBuilder& c);
// The converters of status updates, tasks and messages.
void define_status_conversion(rt::ClassBuilder& c);
// The converters of artifact updates and the artifact collection.
void define_artifact_conversion(rt::ClassBuilder& c);
// send_to_agent, asend_to_agent, the merging of a whole reply,
// astream_to_agent and _create_artifact_tracker.
void define_entry_points(rt::ClassBuilder& c);

// mapping.get(key, default), straight from the table for exact dicts.
inline py::object get(py::handle mapping, const char* key, py::handle default_value = py::none()) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), rt::name(key).ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(default_value);
    }
    return mapping.attr("get")(rt::name(key), default_value);
}

// mapping[key] = value (through __setitem__, as Python assignment does).
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
inline void set_item(py::handle mapping, const char* key, py::handle value) {
    set_item(mapping, rt::name(key), value);
}

// mapping.pop(key, None).
inline void discard_key(py::handle mapping, const char* key) { mapping.attr("pop")(rt::name(key), py::none()); }

// A new dictionary whose entries are given in order: keys are identifiers.
inline py::dict make_dict(std::initializer_list<std::pair<const char*, py::handle>> entries) {
    py::dict d;
    for (const auto& [key, value] : entries) {
        if (PyDict_SetItem(d.ptr(), rt::name(key).ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return d;
}

// The artifact dictionary's id, name and description taken from an artifact.
py::dict base_artifact_response(py::handle artifact);
// Completes an artifact dictionary in file form from the first file among
// `parts`: content type, MIME type, file name and the file-content keys.
// False, with the dictionary unchanged, when no part holds a file.
bool complete_file_form(const rt::Args& a, py::handle parts, py::handle response);
// The ArtifactInfo of an artifact dictionary under `name`, with `parts` as
// its part count (None when not counted).
py::object artifact_info_of(const rt::Args& a, py::handle artifact_dict, py::handle name, py::handle parts);

// The texts a part list carries, in part order: those of its text parts and,
// for each data part, its data as JSON text, so structured answers reach the
// result as readable text.
py::list part_texts(const rt::Args& a, py::handle parts);
// The same texts as pieces of an artifact's text (see join_pieces): a data
// part's JSON stands apart, a text part's text runs on.
py::list part_pieces(const rt::Args& a, py::handle parts);
// The agent's message in the status of a status update or a task: None when
// the status has none, or when its message is the user's (an echo of the
// request).
py::object status_message(py::handle holder);
// Whether `state` is one of the TaskState members named (by attribute name).
bool state_is_one_of(const rt::Args& a, py::handle state, std::initializer_list<const char*> names);
// Whether a task in this state has ended the exchange: it finished, failed,
// was canceled or rejected, or waits for the caller's input or authorisation.
bool is_ending_state(const rt::Args& a, py::handle state);
// The file-form artifact dictionary of every file part among `parts`, in
// order, each with the artifact's id, name and description.
py::list file_dicts(const rt::Args& a, py::handle artifact, py::handle parts);
// The file-form artifact dictionary of every file a message (a status
// message, a Message reply, a message of a task's history) carries, in part
// order; empty when `message` is None or holds no file. A message's file
// belongs to no artifact: its id and description are None and its name is the
// file's own, so the same file keys alike whichever message brings it again.
py::list message_file_dicts(const rt::Args& a, py::handle message);
// Collects the artifact dictionaries the tracker has not seen yet (keyed by
// _create_artifact_hash): each key joins seen_artifact_hashes and each
// ArtifactInfo dump, under the dictionary's own artifact_name, joins
// collected_artifacts. Returns the dumps added, in order.
py::list collect_new_entries(const rt::Args& a, py::handle artifact_dicts, py::handle tracker);
// The first entry the tracker collected under `name`, or None; and whether
// it collected an entry of the artifact `artifact_id`. Both are looked up in
// an index of the collected entries kept beside them (rebuilt when the list
// was changed by other hands), so a reply of many artifacts reads in time
// linear in its size.
py::object first_entry_named(py::handle tracker, py::handle name);
bool artifact_collected(py::handle tracker, py::handle artifact_id);
// The result of an answer's closing chunk (a final artifact result) that
// more of the reply followed: a copy that reads as an interim result of a
// task still working, its content kept. When the tracker's answer is still
// the one this chunk gave, it no longer ends the reply, so the task's end
// gives the final result with it; a later closing chunk's answer stays as it is.
py::object interim_closing_result(const rt::Args& a, py::handle result, py::handle event, py::handle tracker);
// Whether an artifact name is one under which this package's servers close
// their answer ("streaming_response" after streamed chunks, "final_response"
// alone).
bool is_answer_closing_name(py::handle name);
// The answer a completed task closed with, as its closing chunk gave it on a
// stream: the text of its last artifact named as this package's servers
// close their answer ("final_response": its parts joined as its chunks;
// "streaming_response": its last part, the closing chunk, the parts before it
// being the chunks streamed before the answer). None for a task that has not
// completed or holds no such artifact with text.
py::object closing_answer(const rt::Args& a, py::handle task);
// The de-duplication key of an ArtifactInfo dump: the key its artifact
// dictionary had, so an entry already listed can be told from a new one.
py::object entry_key(const rt::Args& a, py::handle entry);
// The content of a message: its texts joined by line feeds or, when that is
// empty and it carries files, their descriptions, one per line ("File
// artifact: ..."), so a reply of files alone still reads as something.
py::object message_content(py::handle texts, py::handle file_dicts);

// Passes what a task holds to the converters of streamed items, as the
// updates a stream of it would have brought: each message of the agent in
// its history as a working status update, then each artifact the reply has
// not streamed already as an artifact update. They collect the files and artifacts (and keep the texts) in the
// tracker as the streamed road does; their results are not the reply's. A
// completed task's closing answer (see closing_answer) becomes the tracker's
// answer, unless the reply gave one already.
void collect_task_contents(const rt::Args& a, py::handle task, py::handle tracker);
// The result of a Task on a stream, collected into `tracker`; None when it
// adds nothing. A task that has not ended, or that gives text of its own (its
// artifacts', else its status message's), is the task conversion's result:
// that text, its artifacts merged with those collected, the time of reading.
// A task that has ended without text of its own closes the reply with what
// came before it: the answer streamed, or, when none was, the agent's last
// message of its history (read as a blocking reply's task reads it). After a
// final answer it adds a result only when it brings artifacts not collected,
// or words other than that answer.
py::object streamed_task_result(const rt::Args& a, py::handle task, py::handle tracker);
// The result of a reply's ending item, a task that has ended or a message,
// collected into `tracker` and timed by `time_tracker`; None when it adds
// nothing. A message is read as a streamed message is; a task as the stream
// of the same task would have ended: the agent's messages in its history and
// its artifacts (those the reply did not stream already) as updates, then its
// status as the final update, with the task's metadata and, when the task
// says nothing of its own, the agent's last message of its history. So its
// answer, its files and the reason of a failure read the same whichever way
// the server answered. (A task keeps the parts of appended chunks as parts of
// one artifact; they join as the chunks would have.)
py::object ended_reply_result(const rt::Args& a, py::handle reply, py::handle tracker, py::handle time_tracker);

// The tracker's record of each artifact's text so far: artifact id -> its
// pieces, in order (see piece).
py::object artifact_pieces(py::handle tracker);
// One piece of an artifact's text: a chunk's text as it was streamed, or one
// part of an artifact a task holds (a task keeps its appended chunks as the
// parts of one artifact). A piece that stands apart (the JSON text of data)
// is set off from its neighbours by a line feed; text pieces run on.
py::tuple piece(py::handle text, bool stands_apart);
// The text of one artifact from its pieces.
py::str join_pieces(py::handle pieces);
// The text every artifact gave so far, each one's pieces joined, one artifact
// per line, in the order they first arrived.
py::str answer_text(py::handle tracker);
// The answer the reply streamed so far: the content of the final answer once
// a closing chunk of this package's servers gave it, else the text every
// artifact gave.
py::object streamed_answer(py::handle tracker);
// The tracker's record of the reply's answer: its content, how many
// artifacts had been collected with it (None once it no longer ends the
// reply) and the closing chunk that gave it (None for the answer of a task).
py::dict answer_record(py::handle content, py::handle artifact_count, py::handle event);
// Whether such a closing chunk gave the reply's final result, so that a bare
// ending after it adds nothing.
bool answer_ended_reply(py::handle tracker);
// Whether it did and nothing was collected after it: an ending that says
// only that answer again adds nothing.
bool answer_closes_reply(py::handle tracker);
// The content of a reply's ending from the answer streamed and the ending's
// own notice: a completion's content is the answer, else the notice, else
// (a reply of files alone) the descriptions of the files among `artifacts`;
// any other ending (a failure's reason, a question) puts its notice first.
py::object ending_content(bool completed, py::handle answer, py::handle notice, py::handle artifacts);
// "File artifact: <name> (...)": what a file reads as where a text stands.
py::str file_description(py::handle file_name, py::handle data, py::handle uri);

// "".join(texts)
py::str concat_all(py::handle texts);
// "\n".join(texts)
py::str join_lines(py::handle texts);
// "".join(str(p) for p in parts), as an f-string formats its pieces.
py::str concat(std::initializer_list<py::handle> parts);
// fn(**mapping), with CPython's TypeError when `mapping` is not a mapping.
py::object call_with_mapping(py::handle fn, py::handle mapping);
// a, b, ... = value: the items of an iterable of exactly `count` values, with
// CPython's ValueError texts otherwise.
py::tuple unpack(py::handle value, std::size_t count);
// The current UTC time as ISO-8601 text with microseconds and "+00:00".
py::object utc_now_iso(const rt::Args& a);

}  // namespace vesk_agents::utils::a2a_connector
