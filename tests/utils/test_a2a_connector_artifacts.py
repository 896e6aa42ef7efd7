"""Artifact updates of a remote agent's reply become client results; distinct artifacts are collected once."""

import hashlib
import logging
from types import SimpleNamespace

import pytest
from a2a.types import (
    DataPart,
    FilePart,
    FileWithBytes,
    FileWithUri,
    Part,
    TaskArtifactUpdateEvent,
    TextPart,
)
from a2a_servers import events as ev

from vesk_agents.utils.a2a_connector import A2AConnector, ArtifactInfo

CTX = SimpleNamespace(task_id="task-1", context_id="ctx-1")
LOGGER = "vesk_agents.utils.a2a_connector"

INFO_KEYS = [
    "artifact_id", "name", "content_type", "mime_type", "file_name", "has_file_data",
    "has_file_uri", "file_data", "file_uri", "description", "parts",
]
RESULT_KEYS = ["status", "task_state", "content", "artifacts", "final", "task_id", "context_id", "metadata"]


@pytest.fixture
def tracker():
    return A2AConnector._create_artifact_tracker()


def convert(event, tracker):
    return A2AConnector._handle_artifact_update_event(event, tracker)


def text_part(text):
    return Part(root=TextPart(text=text))


def file_part(**kw):
    return Part(root=FilePart(file=FileWithBytes(**kw) if "bytes" in kw else FileWithUri(**kw)))


def test_artifact_info_dump_holds_all_eleven_keys_in_order():
    dump = ArtifactInfo(name="x").model_dump()
    assert list(dump) == INFO_KEYS
    assert dump == dict.fromkeys(INFO_KEYS) | {"name": "x", "has_file_data": False, "has_file_uri": False}


EMPTY_TRACKER = {"collected_artifacts": [], "seen_artifact_hashes": set(), "artifact_texts": {}, "final_answer": None,
                 "entry_index": None, "task_id": "", "context_id": ""}


def test_tracker_is_new_for_every_call():
    a, b = A2AConnector._create_artifact_tracker(), A2AConnector._create_artifact_tracker()
    assert a == EMPTY_TRACKER
    assert a["collected_artifacts"] is not b["collected_artifacts"]
    assert a["artifact_texts"] is not b["artifact_texts"]


@pytest.mark.parametrize(
    "event",
    [
        TaskArtifactUpdateEvent.model_construct(taskId="task-1", contextId="ctx-1"),  # no artifact at all
        ev.artifact(CTX, [], name="empty"),
    ],
    ids=["no-artifact", "no-parts"],
)
def test_update_without_parts_yields_nothing(event, tracker):
    assert convert(event, tracker) is None
    assert tracker == EMPTY_TRACKER


def test_text_artifact_joins_its_texts_and_collects_one_entry(tracker):
    event = ev.text_artifact(CTX, "first", "second", name="notes", artifact_id="a1", description="Some notes")
    result = convert(event, tracker)
    assert list(result) == RESULT_KEYS
    assert result["status"] == "success"
    assert result["task_state"] == "working"
    assert result["content"] == "first\nsecond"
    assert result["final"] is False
    assert (result["task_id"], result["context_id"]) == ("task-1", "ctx-1")
    entry = dict.fromkeys(INFO_KEYS) | {
        "artifact_id": "a1", "name": "notes", "content_type": "text", "description": "Some notes",
        "has_file_data": False, "has_file_uri": False,
    }
    assert result["artifacts"] == [entry]
    assert tracker["collected_artifacts"] == [entry]
    assert len(tracker["seen_artifact_hashes"]) == 1


def test_a_data_part_reads_as_its_json_text(tracker):
    event = ev.artifact(CTX, [Part(root=DataPart(data={"city": "Zürich", "rows": [1, 2]}))], name="table",
                        artifact_id="d1")
    result = convert(event, tracker)
    assert result["content"] == '{"city": "Zürich", "rows": [1, 2]}'
    assert result["artifacts"] == [dict.fromkeys(INFO_KEYS) | {
        "artifact_id": "d1", "name": "table", "content_type": "data", "has_file_data": False, "has_file_uri": False}]
    # Beside a text part, a data part is one more text.
    both = convert(ev.artifact(CTX, [text_part("Rows:"), Part(root=DataPart(data={"n": 2}))], name="t2"), tracker)
    assert both["content"] == 'Rows:\n{"n": 2}'
    assert both["artifacts"][0]["content_type"] == "text"


def test_every_file_of_an_artifact_is_an_entry_of_its_own(tracker):
    files = [file_part(bytes="AAAA", name="a.png", mimeType="image/png"),
             file_part(bytes="BBBB", name="b.png", mimeType="image/png")]
    mixed = convert(ev.artifact(CTX, [text_part("caption"), *files], name="mixed", artifact_id="m"), tracker)
    assert mixed["content"] == "caption"
    assert [(a["artifact_id"], a["file_name"], a["file_data"]) for a in mixed["artifacts"]] == [
        ("m", "a.png", "AAAA"), ("m", "b.png", "BBBB")]
    assert tracker["collected_artifacts"] == mixed["artifacts"]
    only_files = convert(ev.artifact(CTX, files, name="pair", artifact_id="p"), tracker)
    assert only_files["content"] == ("File artifact: a.png (4 bytes base64 data)\n"
                                     "File artifact: b.png (4 bytes base64 data)")
    assert [a["file_name"] for a in only_files["artifacts"]] == ["a.png", "b.png"]
    # Sent again, the same files are known; an appended chunk with a new file adds it.
    assert convert(ev.artifact(CTX, files, name="pair", artifact_id="p"), tracker) is None
    more = convert(ev.artifact(CTX, [file_part(uri="https://x/c.pdf", name="c.pdf", mimeType="application/pdf")],
                               name="pair", artifact_id="p", append=True), tracker)
    assert more["artifacts"][0]["file_name"] == "a.png"  # the first entry of that name, as for any update
    assert [a["file_name"] for a in tracker["collected_artifacts"]] == ["a.png", "b.png", "a.png", "b.png", "c.pdf"]


@pytest.mark.parametrize(
    "parts, content, extra",
    [
        (
            [file_part(bytes="aGVsbG8=", name="hello.txt", mimeType="text/plain")],
            "File artifact: hello.txt (8 bytes base64 data)",
            {"mime_type": "text/plain", "file_name": "hello.txt", "file_data": "aGVsbG8=", "has_file_data": True},
        ),
        (
            [file_part(uri="https://files.example/chart.png", name="chart.png", mimeType="image/png")],
            "File artifact: chart.png (URI: https://files.example/chart.png)",
            {"mime_type": "image/png", "file_name": "chart.png", "file_uri": "https://files.example/chart.png",
             "has_file_uri": True},
        ),
        (
            [file_part(bytes="", name="empty.bin", mimeType="application/octet-stream")],
            "File artifact: empty.bin (no content available)",
            {"mime_type": "application/octet-stream", "file_name": "empty.bin"},
        ),
        (
            [file_part(bytes="QUJD")],
            "File artifact: None (4 bytes base64 data)",
            {"mime_type": None, "file_name": None, "file_data": "QUJD", "has_file_data": True},
        ),
    ],
    ids=["bytes", "uri", "no-content", "null-name-and-mime"],
)
def test_file_artifact(parts, content, extra, tracker):
    result = convert(ev.artifact(CTX, parts, name="report", artifact_id="f1"), tracker)
    assert result["content"] == content
    entry = dict.fromkeys(INFO_KEYS) | {
        "artifact_id": "f1", "name": "report", "content_type": "file", "has_file_data": False, "has_file_uri": False,
    } | extra
    assert result["artifacts"] == [entry]


def test_file_object_without_mime_or_name_members_falls_back():
    file = SimpleNamespace(bytes="QUJD")  # a file object that lacks the members altogether
    event = SimpleNamespace(artifact=SimpleNamespace(parts=[SimpleNamespace(root=SimpleNamespace(file=file))]))
    response = A2AConnector._create_file_artifact_response(event, {"artifact_id": "x", "artifact_name": "named"})
    assert response["mime_type"] == "application/octet-stream"
    assert response["file_name"] == "named"
    assert response["content"] == "File artifact: named (4 bytes base64 data)"


def test_later_chunks_of_a_streamed_artifact_are_skipped_until_the_last(tracker, caplog):
    # This package's own servers close their streamed answer with the final answer as the last chunk.
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    chunk = dict(name="streaming_response", artifact_id="s1")
    first = convert(ev.text_artifact(CTX, "Hel", append=False, last_chunk=False, **chunk), tracker)
    assert first["content"] == "Hel"
    assert convert(ev.text_artifact(CTX, "lo", append=True, last_chunk=False, **chunk), tracker) is None
    assert "Skipping duplicate artifact: streaming_response" in caplog.messages
    assert len(tracker["collected_artifacts"]) == 1

    last = convert(ev.text_artifact(CTX, "Hello", append=True, last_chunk=True, **chunk), tracker)
    assert last["final"] is True
    assert last["content"] == "Hello"
    assert last["task_state"] == "completed"
    assert last["artifacts"] == tracker["collected_artifacts"]
    assert len(tracker["collected_artifacts"]) == 1
    assert last["metadata"]["kind"] == "final_response"
    assert last["metadata"]["status"] == "finished"


@pytest.mark.parametrize(
    "chunks, whole",
    [
        ([("Hel", None), ("lo ", True), ("world.", True)], "Hello world."),
        ([("draft", None), ("Hel", False), ("lo.", True)], "Hello."),  # a chunk that does not append starts anew
        ([("one", None), ("two", None), ("three", True)], "twothree"),
    ],
    ids=["appended", "restarted", "replaced-then-appended"],
)
def test_the_last_chunk_of_an_artifact_closes_it_with_its_whole_text(chunks, whole, tracker):
    *earlier, (last, last_append) = chunks
    for text, append in earlier:
        convert(ev.text_artifact(CTX, text, name="answer", artifact_id="s", append=append), tracker)
    result = convert(ev.text_artifact(CTX, last, name="answer", artifact_id="s", append=last_append,
                                      last_chunk=True), tracker)
    # The artifact is closed, not the task: only the task's end gives the final result.
    assert (result["content"], result["final"], result["task_state"]) == (whole, False, "working")
    assert result["metadata"]["status"] == "running"
    assert [a["artifact_id"] for a in result["artifacts"]] == ["s"]
    assert tracker["final_answer"] is None


def test_last_chunk_completes_with_every_collected_artifact_as_a_copy(tracker):
    convert(ev.file_artifact(CTX, data="QUJD", file_name="a.csv", mime_type="text/csv", name="a.csv"), tracker)
    convert(ev.text_artifact(CTX, "part", name="streaming_response", artifact_id="s1", last_chunk=False), tracker)
    last = convert(ev.text_artifact(CTX, "answer", name="streaming_response", artifact_id="s1", last_chunk=True), tracker)
    assert [a["name"] for a in last["artifacts"]] == ["a.csv", "streaming_response"]
    assert last["artifacts"] is not tracker["collected_artifacts"]
    convert(ev.text_artifact(CTX, "later", name="other"), tracker)
    assert len(last["artifacts"]) == 2


def test_same_name_different_ids_are_both_collected_and_the_first_is_reported(tracker):
    first = convert(ev.text_artifact(CTX, "one", name="chart", artifact_id="c1"), tracker)
    second = convert(ev.text_artifact(CTX, "two", name="chart", artifact_id="c2"), tracker)
    assert [a["artifact_id"] for a in tracker["collected_artifacts"]] == ["c1", "c2"]
    assert second["artifacts"] == [first["artifacts"][0]]
    assert second["content"] == "two"


def test_final_response_not_final_is_working_and_not_collected(tracker):
    convert(ev.text_artifact(CTX, "other", name="notes"), tracker)
    result = convert(ev.text_artifact(CTX, "draft", name="final_response"), tracker)
    assert (result["task_state"], result["artifacts"], result["final"]) == ("working", [], False)
    assert [a["name"] for a in tracker["collected_artifacts"]] == ["notes"]


def test_final_response_keeps_the_files_it_carries(tracker):
    event = ev.artifact(CTX, [text_part("Here it is."), file_part(bytes="QUJD", name="a.csv", mimeType="text/csv")],
                        name="final_response", artifact_id="f", last_chunk=True)
    result = convert(event, tracker)
    assert (result["content"], result["final"]) == ("Here it is.", True)
    assert [(a["name"], a["file_name"]) for a in result["artifacts"]] == [("final_response", "a.csv")]


def test_final_response_is_never_keyed_and_carries_every_collected_entry(tracker):
    convert(ev.text_artifact(CTX, "a", name="one", artifact_id="1"), tracker)
    convert(ev.text_artifact(CTX, "b", name="two", artifact_id="2"), tracker)
    event = ev.text_artifact(CTX, "The answer", name="final_response", artifact_id="f", last_chunk=True)
    results = [convert(event, tracker), convert(event, tracker)]
    for result in results:
        assert result["task_state"] == "completed"
        assert result["final"] is True
        assert result["content"] == "The answer"
        assert [a["name"] for a in result["artifacts"]] == ["one", "two"]
        assert result["metadata"] == {
            "kind": "final_response",
            "message": {"en": "Performing agent tasks", "id": "Melakukan tugas agen"},
            "status": "finished",
        }
    assert len(tracker["seen_artifact_hashes"]) == 2


@pytest.mark.parametrize(
    "last_chunk, metadata, expected",
    [
        (None, None, {"kind": "agent_default", "message": {"en": "chunk", "id": "chunk"}, "status": "running"}),
        (False, {"time": 1.5}, {"kind": "agent_default", "message": {"en": "chunk", "id": "chunk"},
                                "status": "running", "time": 1.5}),
        (None, {"status": "stopped", "agent_name": "remote"},
         {"kind": "agent_default", "message": {"en": "chunk", "id": "chunk"}, "status": "stopped",
          "agent_name": "remote"}),
    ],
    ids=["null-last-chunk", "time-laid-over", "update-status-wins"],
)
def test_artifact_metadata(last_chunk, metadata, expected, tracker):
    result = convert(ev.text_artifact(CTX, "chunk", name="n", last_chunk=last_chunk, metadata=metadata), tracker)
    assert result["final"] is False
    assert result["metadata"] == expected


def test_artifact_hash_keys_on_type_id_mime_and_name_and_on_the_file_itself():
    base = {"content_type": "text", "artifact_id": "a", "artifact_name": "n"}
    key = A2AConnector._create_artifact_hash(base | {"content": "x", "description": "d"})
    missing_mime = "[('content_type', 'text'), ('id', 'a'), ('mime_type', None), ('name', 'n')]"
    assert key == hashlib.sha256(missing_mime.encode()).hexdigest()
    assert key == A2AConnector._create_artifact_hash(base | {"content": "other"})
    for field in base:
        assert A2AConnector._create_artifact_hash(base | {field: "changed"}) != key

    file = {"content_type": "file", "artifact_id": "a", "mime_type": "image/png", "artifact_name": "n",
            "file_name": "p.png", "file_data": "AAA"}
    file_key = A2AConnector._create_artifact_hash(file | {"content": "x", "description": "d"})
    digest = hashlib.sha256(b"AAA").hexdigest()
    expected = (f"[('content_type', 'file'), ('file', '{digest}'), ('file_name', 'p.png'), ('id', 'a'), "
                "('mime_type', 'image/png'), ('name', 'n')]")
    assert file_key == hashlib.sha256(expected.encode()).hexdigest()
    for field in file:
        assert A2AConnector._create_artifact_hash(file | {field: "changed"}) != file_key
    by_uri = file | {"file_data": None, "file_uri": "https://x/p.png"}
    assert A2AConnector._create_artifact_hash(by_uri) != A2AConnector._create_artifact_hash(
        by_uri | {"file_uri": "https://x/q.png"})


def test_artifact_info_of_a_dictionary():
    info = A2AConnector._create_artifact_info(
        {"artifact_id": "a", "content_type": "file", "mime_type": "image/png", "file_name": "p.png",
         "file_uri": "https://x/p.png", "description": "d", "artifact_name": "ignored"},
        "picture",
    )
    assert isinstance(info, ArtifactInfo)
    assert info.model_dump() == {
        "artifact_id": "a", "name": "picture", "content_type": "file", "mime_type": "image/png",
        "file_name": "p.png", "has_file_data": False, "has_file_uri": True, "file_data": None,
        "file_uri": "https://x/p.png", "description": "d", "parts": None,
    }


def test_a_member_the_converter_needs_missing_raises(tracker):
    event = SimpleNamespace(artifact=SimpleNamespace(parts=[text_part("x")], artifactId="a", name="n", description=None),
                            lastChunk=None, metadata=None)
    with pytest.raises(AttributeError):
        convert(event, tracker)  # no taskId: the stream turns this into its error result
