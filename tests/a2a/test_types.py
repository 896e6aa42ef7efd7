"""The artifact vocabulary: MIME types, artifact kinds, the extension tables, their lookups and
the validated Artifact record."""

import base64
import binascii
import enum
import json
import pickle

import pydantic
import pytest

from vesk_agents.a2a import types as t
from vesk_agents.a2a.types import (
    EXTENSION_TO_MIME_TYPE,
    MIME_TYPE_TO_EXTENSION,
    Artifact,
    ArtifactType,
    MimeType,
    get_extension_from_mime_type,
    get_mime_type_from_filename,
)

MIME_TABLE = [
    ("TEXT_PLAIN", "text/plain", [".txt"]),
    ("TEXT_HTML", "text/html", [".html", ".htm"]),
    ("TEXT_CSS", "text/css", [".css"]),
    ("TEXT_JAVASCRIPT", "text/javascript", [".js"]),
    ("TEXT_CSV", "text/csv", [".csv"]),
    ("TEXT_XML", "text/xml", [".xml"]),
    ("TEXT_MARKDOWN", "text/markdown", [".md", ".markdown"]),
    ("APPLICATION_JSON", "application/json", [".json"]),
    ("APPLICATION_XML", "application/xml", []),
    ("APPLICATION_PDF", "application/pdf", [".pdf"]),
    ("APPLICATION_ZIP", "application/zip", [".zip"]),
    ("APPLICATION_GZIP", "application/gzip", [".gz"]),
    ("APPLICATION_TAR", "application/x-tar", [".tar"]),
    ("APPLICATION_OCTET_STREAM", "application/octet-stream", []),
    ("APPLICATION_MSWORD", "application/msword", [".doc"]),
    ("APPLICATION_EXCEL", "application/vnd.ms-excel", [".xls"]),
    ("APPLICATION_POWERPOINT", "application/vnd.ms-powerpoint", [".ppt"]),
    ("APPLICATION_DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", [".docx"]),
    ("APPLICATION_XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", [".xlsx"]),
    ("APPLICATION_PPTX", "application/vnd.openxmlformats-officedocument.presentationml.presentation", [".pptx"]),
    ("IMAGE_JPEG", "image/jpeg", [".jpg", ".jpeg"]),
    ("IMAGE_PNG", "image/png", [".png"]),
    ("IMAGE_GIF", "image/gif", [".gif"]),
    ("IMAGE_WEBP", "image/webp", [".webp"]),
    ("IMAGE_SVG", "image/svg+xml", [".svg"]),
    ("IMAGE_BMP", "image/bmp", [".bmp"]),
    ("IMAGE_TIFF", "image/tiff", [".tiff", ".tif"]),
    ("IMAGE_ICO", "image/x-icon", [".ico"]),
    ("AUDIO_MP3", "audio/mpeg", [".mp3"]),
    ("AUDIO_WAV", "audio/wav", [".wav"]),
    ("AUDIO_OGG", "audio/ogg", [".ogg"]),
    ("AUDIO_AAC", "audio/aac", [".aac"]),
    ("AUDIO_FLAC", "audio/flac", [".flac"]),
    ("VIDEO_MP4", "video/mp4", [".mp4"]),
    ("VIDEO_AVI", "video/x-msvideo", [".avi"]),
    ("VIDEO_MOV", "video/quicktime", [".mov"]),
    ("VIDEO_WMV", "video/x-ms-wmv", [".wmv"]),
    ("VIDEO_WEBM", "video/webm", [".webm"]),
    ("VIDEO_MKV", "video/x-matroska", [".mkv"]),
    ("FONT_TTF", "font/ttf", [".ttf"]),
    ("FONT_OTF", "font/otf", [".otf"]),
    ("FONT_WOFF", "font/woff", [".woff"]),
    ("FONT_WOFF2", "font/woff2", [".woff2"]),
]


def test_module_doc():
    assert t.__doc__ == "Type definitions and constants for A2A artifact generation."


def test_artifact_type():
    assert issubclass(ArtifactType, enum.StrEnum)
    assert [(m.name, m.value) for m in ArtifactType] == [("FILE", "file"), ("DATA", "data"), ("TEXT", "text")]
    assert ArtifactType.__doc__ == "Common artifact types for A2A artifacts."


def test_mime_type_members():
    assert issubclass(MimeType, enum.StrEnum)
    assert MimeType.__doc__ == "Common MIME types for A2A artifacts."
    assert [(m.name, m.value) for m in MimeType] == [(name, value) for name, value, _ in MIME_TABLE]
    assert len(MimeType) == 43


def test_string_enumeration_behaviour():
    assert MimeType.TEXT_CSV == "text/csv" and f"{MimeType.TEXT_CSV}" == "text/csv"
    assert json.dumps({MimeType.IMAGE_PNG: ArtifactType.FILE}) == '{"image/png": "file"}'
    assert MIME_TYPE_TO_EXTENSION["text/csv"] == ".csv"
    assert pickle.loads(pickle.dumps(MimeType.IMAGE_PNG)) is MimeType.IMAGE_PNG


def test_extension_table():
    expected = [(ext, value) for _, value, exts in MIME_TABLE for ext in exts]
    assert list(EXTENSION_TO_MIME_TYPE.items()) == expected
    assert len(EXTENSION_TO_MIME_TYPE) == 45
    assert all(type(v) is MimeType for v in EXTENSION_TO_MIME_TYPE.values())
    assert EXTENSION_TO_MIME_TYPE[".xml"] == "text/xml"


def test_inverse_table_keeps_the_later_extension():
    assert len(MIME_TYPE_TO_EXTENSION) == 41
    assert all(type(k) is MimeType for k in MIME_TYPE_TO_EXTENSION)
    assert {k: MIME_TYPE_TO_EXTENSION[k] for k in ("text/html", "text/markdown", "image/jpeg", "image/tiff")} == {
        "text/html": ".htm",
        "text/markdown": ".markdown",
        "image/jpeg": ".jpeg",
        "image/tiff": ".tif",
    }
    assert "application/xml" not in MIME_TYPE_TO_EXTENSION
    assert "application/octet-stream" not in MIME_TYPE_TO_EXTENSION


@pytest.mark.parametrize(
    "filename, mime",
    [
        ("data.csv", "text/csv"),
        ("image.png", "image/png"),
        ("unknown.xyz", "application/octet-stream"),
        ("REPORT.PDF", "application/pdf"),
        ("photo.JPeG", "image/jpeg"),
        ("archive.tar.gz", "application/gzip"),
        ("README", "application/octet-stream"),
        ("", "application/octet-stream"),
        ("trailing.", "application/octet-stream"),
        (".bashrc", "application/octet-stream"),
        ("docs.old/readme", "application/octet-stream"),
        ("page.HTM", "text/html"),
        ("notes.markdown", "text/markdown"),
        ("dir.v2/data.json", "application/json"),
    ],
)
def test_get_mime_type_from_filename(filename, mime):
    result = get_mime_type_from_filename(filename)
    assert result == mime
    assert type(result) is MimeType


@pytest.mark.parametrize(
    "mime, extension",
    [
        ("text/csv", ".csv"),
        ("image/jpeg", ".jpeg"),
        ("text/html", ".htm"),
        ("image/tiff", ".tif"),
        ("text/markdown", ".markdown"),
        (MimeType.APPLICATION_PDF, ".pdf"),
        ("unknown/type", None),
        ("application/xml", None),
        ("application/octet-stream", None),
        ("TEXT/CSV", None),
        ("text/csv; charset=utf-8", None),
        (" text/csv", None),
    ],
)
def test_get_extension_from_mime_type(mime, extension):
    assert get_extension_from_mime_type(mime) == extension


def test_lookups_read_the_tables_at_call_time(monkeypatch):
    monkeypatch.setitem(t.EXTENSION_TO_MIME_TYPE, ".custom", "x/custom")
    assert get_mime_type_from_filename("a.custom") == "x/custom"


# ---------------------------------------------------------------- Artifact


def test_artifact_fields():
    fields = Artifact.model_fields
    assert list(fields) == ["artifact_type", "data", "name", "description", "mime_type", "metadata"]
    assert Artifact.__doc__ == "Represents an artifact payload used by A2A helpers and executors."
    assert {n: f.description for n, f in fields.items()} == {
        "artifact_type": "The type of artifact. Defaults to FILE.",
        "data": "Base64-encoded content of the artifact.",
        "name": "Display name or filename of the artifact.",
        "description": "Optional description for the artifact. Defaults to empty string.",
        "mime_type": "MIME type of the artifact content.",
        "metadata": "Optional per-artifact metadata to pass through.",
    }
    assert [n for n, f in fields.items() if f.is_required()] == ["data", "name", "mime_type"]
    assert Artifact.model_config == {}


def test_minimal_artifact_dump():
    dump = Artifact(data="YWJj", name="a.txt", mime_type="text/plain").model_dump()
    assert list(dump.items()) == [
        ("artifact_type", "file"),
        ("data", "YWJj"),
        ("name", "a.txt"),
        ("description", ""),
        ("mime_type", "text/plain"),
        ("metadata", None),
    ]
    assert dump["artifact_type"] is ArtifactType.FILE


def test_extra_keys_are_dropped_and_any_mime_type_is_accepted():
    dump = Artifact.model_validate(
        {"data": "", "name": "n", "mime_type": "x/anything", "text": "dropped", "artifact_type": "data"}
    ).model_dump()
    assert "text" not in dump
    assert dump["artifact_type"] is ArtifactType.DATA and dump["mime_type"] == "x/anything"


@pytest.mark.parametrize(
    "data",
    ["", "YWJj", "YWI=", "YQ==", "ab==", base64.b64encode(bytes(range(256))).decode(), "+/+/"],
)
def test_valid_base64_is_stored_unchanged(data):
    assert Artifact(data=data, name="n", mime_type="m").data is data


@pytest.mark.parametrize(
    "data",
    [
        "YWI",  # length not a multiple of four
        "YWJj=",  # more padding than needed
        "YWJjZA===",
        "YQ=",
        "=YWJ",  # leading padding
        "YW I=",  # white space
        "YWI=\n",  # trailing line break
        "ab-_",  # URL-safe alphabet
        "YQ==YQ==",  # data after padding
        "Y===",
        "YWJjZ",
        "é123",  # not ASCII
        "hello world",
    ],
)
def test_invalid_base64_is_rejected(data):
    with pytest.raises(pydantic.ValidationError) as caught:
        Artifact(data=data, name="n", mime_type="m")
    [error] = caught.value.errors()
    assert error["loc"] == ("data",)
    assert "Artifact.data must be a valid base64-encoded string" in error["msg"]
    cause = error["ctx"]["error"]
    assert isinstance(cause, ValueError) and str(cause) == "Artifact.data must be a valid base64-encoded string"
    assert isinstance(cause.__cause__, binascii.Error)


@pytest.mark.parametrize("data", ["YWI", "YWJj=", "=YWJ", "YW I=", "ab-_", "YQ==YQ==", "é123"])
def test_validation_is_at_least_as_strict_as_the_standard_library(data):
    # Everything the strict decoder refuses is refused here too.
    try:
        base64.b64decode(data, validate=True)
    except (binascii.Error, ValueError):
        with pytest.raises(pydantic.ValidationError):
            Artifact(data=data, name="n", mime_type="m")


@pytest.mark.parametrize(
    "values",
    [
        {"name": "n", "mime_type": "m"},
        {"data": "", "mime_type": "m"},
        {"data": "", "name": "n"},
        {"data": "", "name": "n", "mime_type": "m", "artifact_type": "image"},
        {"data": "", "name": "n", "mime_type": "m", "description": None},
        {"data": 5, "name": "n", "mime_type": "m"},
    ],
)
def test_missing_or_wrong_fields_fail_validation(values):
    with pytest.raises(pydantic.ValidationError):
        Artifact(**values)


def test_validator_is_a_class_level_validator():
    assert Artifact.validate_base64("YWJj") == "YWJj"
    with pytest.raises(ValueError, match="Artifact.data must be a valid base64-encoded string"):
        Artifact.validate_base64("YWJ")


def test_artifact_round_trips_through_json():
    artifact = Artifact(data="YWJj", name="n", mime_type=MimeType.TEXT_PLAIN, metadata={"k": [1]})
    assert Artifact.model_validate_json(artifact.model_dump_json()) == artifact
