"""ArtifactHandler: MIME inference, text or base64 handling, validation through Artifact, the
content-hash cache and the deprecated creators."""

import base64
import hashlib
import inspect
import warnings

import pydantic
import pytest

from vesk_agents.a2a.types import ArtifactType, MimeType
from vesk_agents.utils.artifact_helpers import ArtifactHandler

CSV = "name,score\nada,3\n"
CSV_B64 = base64.b64encode(CSV.encode()).decode()


@pytest.fixture
def handler():
    return ArtifactHandler()


def b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode()


def test_class_shape(handler):
    assert ArtifactHandler.__doc__ == "Handler class for creating and managing artifacts in agent tools."
    assert ArtifactHandler.__init__.__doc__ == "Initialize the ArtifactHandler."
    assert handler._artifact_cache == {} and handler.get_cache_size() == 0
    assert ArtifactHandler().__dict__ is not handler.__dict__
    assert list(inspect.signature(ArtifactHandler.create_artifact).parameters) == [
        "self", "result", "data", "artifact_name", "artifact_description", "mime_type", "enable_deduplication",
    ]  # fmt: skip


def test_text_content_is_utf8_encoded(handler):
    response = handler.create_artifact("Here is the table", CSV, "data.csv")
    assert list(response) == ["result", "artifact"]
    assert response["result"] == "Here is the table"
    assert list(response["artifact"].items()) == [
        ("artifact_type", "file"),
        ("data", CSV_B64),
        ("name", "data.csv"),
        ("description", ""),
        ("mime_type", "text/csv"),
        ("metadata", None),
    ]
    assert response["artifact"]["artifact_type"] is ArtifactType.FILE


def test_text_as_bytes_gives_the_same_base64_and_hash(handler):
    as_text = handler.create_artifact("r", CSV, "data.csv", enable_deduplication=False)
    as_bytes = handler.create_artifact("r", CSV.encode(), "data.csv", enable_deduplication=False)
    assert as_text["artifact"]["data"] == as_bytes["artifact"]["data"]
    assert ArtifactHandler.generate_artifact_hash(CSV_B64, "data.csv", "text/csv") == handler.generate_artifact_hash(
        as_bytes["artifact"]["data"], "data.csv", MimeType.TEXT_CSV
    )


@pytest.mark.parametrize(
    "data, name, mime, stored, stored_mime",
    [
        (b"\x89PNG\r\n", "chart.png", None, b64(b"\x89PNG\r\n"), "image/png"),
        ("iVBORw==", "chart.png", None, "iVBORw==", "image/png"),
        ("YWJj", "blob", None, "YWJj", "application/octet-stream"),
        (b"abc", "blob", None, "YWJj", "application/octet-stream"),
        ("héllo ✓", "notes.md", None, b64("héllo ✓".encode()), "text/markdown"),
        ('{"a": 1}', "x.bin", "application/json", b64(b'{"a": 1}'), "application/json"),
        ("PGEvPg==", "x.xml", "application/xml", "PGEvPg==", "application/xml"),
        ("plain", "x.png", "text/plain; charset=utf-8", b64(b"plain"), "text/plain; charset=utf-8"),
        ("YWJj", "x.txt", "application/json; charset=utf-8", "YWJj", "application/json; charset=utf-8"),
        ("YWJj", "x.txt", "TEXT/PLAIN", "YWJj", "TEXT/PLAIN"),
        ("PHN2Zy8+", "x.svg", None, "PHN2Zy8+", "image/svg+xml"),
        ("abc", "data.csv", "", b64(b"abc"), "text/csv"),
        (b"\xff\xfe", "data.csv", None, b64(b"\xff\xfe"), "text/csv"),
    ],
)
def test_content_handling(handler, data, name, mime, stored, stored_mime):
    artifact = handler.create_artifact("r", data, name, mime_type=mime)["artifact"]
    assert artifact["data"] == stored
    assert artifact["mime_type"] == stored_mime


def test_non_text_string_is_taken_unchanged(handler):
    data = "iVBORw=="
    assert handler._encode_to_base64(data, False) is data


def test_plain_text_under_an_image_type_fails_validation_and_caches_nothing(handler):
    with pytest.raises(pydantic.ValidationError, match="Artifact.data must be a valid base64-encoded string"):
        handler.create_artifact("r", "not base64!", "photo.png")
    assert handler.get_cache_size() == 0


@pytest.mark.parametrize("data", [bytearray(b"abc"), memoryview(b"abc"), 42, None, ["a"]])
def test_other_content_types_raise_type_error(handler, data):
    with pytest.raises(TypeError, match="^data must be bytes or str$"):
        handler.create_artifact("r", data, "data.csv")
    assert handler.get_cache_size() == 0


@pytest.mark.parametrize(
    "field, kwargs", [("description", {"artifact_description": None}), ("mime_type", {"mime_type": 5})]
)
def test_non_string_fields_fail_validation(handler, field, kwargs):
    with pytest.raises(pydantic.ValidationError) as caught:
        handler.create_artifact("r", b"abc", "a.bin", **kwargs)
    assert caught.value.errors()[0]["loc"] == (field,)


def test_result_is_passed_through(handler):
    result = {"not": "a string"}
    assert handler.create_artifact(result, b"a", "a.bin")["result"] is result


# ---------------------------------------------------------------- de-duplication


def test_second_identical_call_is_answered_from_the_cache(handler):
    first = handler.create_artifact("First", CSV, "data.csv", "first description")
    second = handler.create_artifact("Second", CSV, "data.csv", "another description")
    assert second == {"result": "Using cached artifact: data.csv", "artifact": first["artifact"]}
    assert second["artifact"] is first["artifact"]
    assert second["artifact"]["description"] == "first description"
    assert handler.get_cache_size() == 1
    key = ArtifactHandler.generate_artifact_hash(CSV_B64, "data.csv", "text/csv")
    assert handler._artifact_cache[key] is first


@pytest.mark.parametrize(
    "other",
    [
        {"artifact_name": "other.csv"},
        {"mime_type": "text/plain"},
        {"data": CSV + "x"},
    ],
)
def test_other_name_mime_or_content_is_a_separate_entry(handler, other):
    handler.create_artifact("r", CSV, "data.csv")
    kwargs = {"result": "r", "data": CSV, "artifact_name": "data.csv", **other}
    assert handler.create_artifact(**kwargs)["result"] == "r"
    assert handler.get_cache_size() == 2


def test_colons_in_names_and_mime_types_do_not_collide(handler):
    first = handler.create_artifact("one", "YWJj", "a:b", mime_type="c")
    second = handler.create_artifact("two", "YWJj", "a", mime_type="b:c")
    assert second["result"] == "two" and second["artifact"] is not first["artifact"]
    assert handler.get_cache_size() == 2
    assert ArtifactHandler.generate_artifact_hash("x", "a:b", "c") != ArtifactHandler.generate_artifact_hash(
        "x", "a", "b:c"
    )
    assert ArtifactHandler.generate_artifact_hash("x:a", "b", "c") != ArtifactHandler.generate_artifact_hash(
        "x", "a:b", "c"
    )


def test_without_deduplication_every_call_builds_a_fresh_payload(handler):
    first = handler.create_artifact("r", CSV, "data.csv", enable_deduplication=False)
    second = handler.create_artifact("r", CSV, "data.csv", enable_deduplication=False)
    assert first == second and first["artifact"] is not second["artifact"]
    assert handler.get_cache_size() == 0


def test_clear_cache(handler):
    handler.create_artifact("r", CSV, "data.csv")
    handler.clear_cache()
    assert handler.get_cache_size() == 0
    assert handler.create_artifact("again", CSV, "data.csv")["result"] == "again"


def test_caches_are_per_instance(handler):
    handler.create_artifact("r", CSV, "data.csv")
    assert ArtifactHandler().create_artifact("fresh", CSV, "data.csv")["result"] == "fresh"


def test_hash_shape():
    digest = ArtifactHandler.generate_artifact_hash("YWJj", "a.txt", MimeType.TEXT_PLAIN)
    assert len(digest) == 64 and digest == digest.lower() and int(digest, 16) >= 0
    assert digest == ArtifactHandler.generate_artifact_hash("YWJj", "a.txt", "text/plain")
    assert digest != ArtifactHandler.generate_artifact_hash("YWJj", "a.txt", "text/csv")
    assert digest != hashlib.sha256(b"YWJj:a.txt:text/plain").hexdigest()  # no longer the ambiguous joined text


def test_hash_of_odd_text_does_not_fail():
    assert len(ArtifactHandler.generate_artifact_hash("\udc80", "ünï", 3)) == 64


# ---------------------------------------------------------------- internal steps


@pytest.mark.parametrize(
    "mime, is_text",
    [
        ("text/plain", True),
        ("text/csv; charset=utf-8", True),
        ("application/json", True),
        ("application/json; charset=utf-8", False),
        ("application/xml", False),
        ("image/svg+xml", False),
        ("TEXT/PLAIN", False),
        (MimeType.TEXT_HTML, True),
        (None, False),
    ],
)
def test_is_text_mime(handler, mime, is_text):
    assert handler._is_text_mime(mime) is is_text


def test_infer_mime_type(handler):
    assert handler._infer_mime_type("a.csv", None) == "text/csv"
    assert handler._infer_mime_type("a.csv", "") == "text/csv"
    assert handler._infer_mime_type("a.csv", "Image/PNG; x=1") == "Image/PNG; x=1"


def test_steps_are_overridable_methods():
    class Upper(ArtifactHandler):
        def _infer_mime_type(self, artifact_name, override_mime_type):
            return "text/plain"

    assert Upper().create_artifact("r", "hi", "x.png")["artifact"]["mime_type"] == "text/plain"


def test_error_response(handler):
    assert handler.create_error_response("boom") == "Error: boom"
    assert handler.create_error_response("") == "Error: "
    assert handler.create_error_response(ValueError("bad")) == "Error: bad"


# ---------------------------------------------------------------- deprecated creators


@pytest.mark.parametrize(
    "method, data",
    [("create_text_artifact", CSV), ("create_file_artifact", CSV.encode()), ("create_file_artifact", "YWJj")],
)
def test_deprecated_creators_warn_at_the_caller_and_behave_as_create_artifact(handler, method, data):
    with pytest.warns(DeprecationWarning) as caught:
        line = inspect.currentframe().f_lineno + 1
        old = getattr(handler, method)("r", data, "data.csv", "d", None, False)
    [warning] = caught.list
    assert warning.filename == __file__ and warning.lineno == line
    message = str(warning.message)
    assert method in message
    assert "Use create_artifact(...) which handles text and binary." in message
    assert "0.5.0" in message
    assert old == handler.create_artifact("r", data, "data.csv", "d", None, False)


def test_deprecated_creators_pass_keywords_and_share_the_cache(handler):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        first = handler.create_text_artifact(result="r", artifact_text=CSV, artifact_name="data.csv")
        second = handler.create_file_artifact("r2", CSV.encode(), "data.csv")
    assert second["result"] == "Using cached artifact: data.csv"
    assert second["artifact"] is first["artifact"]


def test_deprecated_text_creator_under_a_binary_type_takes_base64(handler):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert handler.create_text_artifact("r", "YWJj", "a.png")["artifact"]["data"] == "YWJj"
        with pytest.raises(pydantic.ValidationError):
            handler.create_text_artifact("r", "plain text", "a.png")


def test_deprecated_creators_keep_their_signature():
    assert list(inspect.signature(ArtifactHandler.create_text_artifact).parameters)[:4] == [
        "self", "result", "artifact_text", "artifact_name",
    ]  # fmt: skip
    assert ArtifactHandler.create_file_artifact.__doc__ == "Deprecated. Use create_artifact instead."
