// The vocabulary of artifacts: MIME types and artifact kinds, the tables
// between file extensions and MIME types, and the validated artifact record
// whose dump is the payload that tools return and the A2A server sends.
#include <string>

#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// Builds the artifact module when it loads: one static table feeds the MIME enum, and that enum in
// turn feeds the two lookup dictionaries. body runs define_enums before define_artifact, because
// the artifact class fetches ArtifactType from the module scope. The two lookup functions read the
// enum and the dictionaries through the module globals at call time, so they depend on the names
// define_enums has set. The artifact model checks its data with validate_base64, which leaves the
// character scan to base64_error and turns the reason it returns into a chained ValueError.
struct MimeEntry {
    const char* member;
    const char* value;
    // May be empty, as for application/xml: such a type is still an enum member but gets no entry
    // in either dictionary, so a reverse lookup for it finds nothing.
    std::initializer_list<const char*> extensions;
};

// Member order, and within a member the order in which its extensions enter
// EXTENSION_TO_MIME_TYPE (the inverse table keeps the last one).
const MimeEntry kMimeTypes[] = {
    {"TEXT_PLAIN", "text/plain", {".txt"}},
    {"TEXT_HTML", "text/html", {".html", ".htm"}},
    {"TEXT_CSS", "text/css", {".css"}},
    {"TEXT_JAVASCRIPT", "text/javascript", {".js"}},
    {"TEXT_CSV", "text/csv", {".csv"}},
    {"TEXT_XML", "text/xml", {".xml"}},
    {"TEXT_MARKDOWN", "text/markdown", {".md", ".markdown"}},
    {"APPLICATION_JSON", "application/json", {".json"}},
    {"APPLICATION_XML", "application/xml", {}},
    {"APPLICATION_PDF", "application/pdf", {".pdf"}},
    {"APPLICATION_ZIP", "application/zip", {".zip"}},
    {"APPLICATION_GZIP", "application/gzip", {".gz"}},
    {"APPLICATION_TAR", "application/x-tar", {".tar"}},
    {"APPLICATION_OCTET_STREAM", "application/octet-stream", {}},
    {"APPLICATION_MSWORD", "application/msword", {".doc"}},
    {"APPLICATION_EXCEL", "application/vnd.ms-excel", {".xls"}},
    {"APPLICATION_POWERPOINT", "application/vnd.ms-powerpoint", {".ppt"}},
    {"APPLICATION_DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", {".docx"}},
    {"APPLICATION_XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {".xlsx"}},
    {"APPLICATION_PPTX", "application/vnd.openxmlformats-officedocument.presentationml.presentation", {".pptx"}},
    {"IMAGE_JPEG", "image/jpeg", {".jpg", ".jpeg"}},
    {"IMAGE_PNG", "image/png", {".png"}},
    {"IMAGE_GIF", "image/gif", {".gif"}},
    {"IMAGE_WEBP", "image/webp", {".webp"}},
    {"IMAGE_SVG", "image/svg+xml", {".svg"}},
    {"IMAGE_BMP", "image/bmp", {".bmp"}},
    {"IMAGE_TIFF", "image/tiff", {".tiff", ".tif"}},
    {"IMAGE_ICO", "image/x-icon", {".ico"}},
    {"AUDIO_MP3", "audio/mpeg", {".mp3"}},
    {"AUDIO_WAV", "audio/wav", {".wav"}},
    {"AUDIO_OGG", "audio/ogg", {".ogg"}},
    {"AUDIO_AAC", "audio/aac", {".aac"}},
    {"AUDIO_FLAC", "audio/flac", {".flac"}},
    {"VIDEO_MP4", "video/mp4", {".mp4"}},
    {"VIDEO_AVI", "video/x-msvideo", {".avi"}},
    {"VIDEO_MOV", "video/quicktime", {".mov"}},
    {"VIDEO_WMV", "video/x-ms-wmv", {".wmv"}},
    {"VIDEO_WEBM", "video/webm", {".webm"}},
    {"VIDEO_MKV", "video/x-matroska", {".mkv"}},
    {"FONT_TTF", "font/ttf", {".ttf"}},
    {"FONT_OTF", "font/otf", {".otf"}},
    {"FONT_WOFF", "font/woff", {".woff"}},
    {"FONT_WOFF2", "font/woff2", {".woff2"}},
};

const char* const kBase64Message = "Artifact.data must be a valid base64-encoded string";

py::object get_mime_type_from_filename(Args& a) {
    py::object filename = a[0];
    py::object fallback = a.global("MimeType").attr(rt::name("APPLICATION_OCTET_STREAM"));
    py::str dot(".");
    // Without this check, split would return the whole name as its last part, and a file called
    // "txt" would be taken for one ending in ".txt".
    if (!rt::contains(filename, dot)) return fallback;
    // The text after the last dot of the whole name, path parts included.
    py::object parts = filename.attr(rt::name("split"))(dot);
    // The table's keys are lower case, hence lower: "Report.PDF" gives ".pdf", and "a.tar.gz"
    // gives ".gz" and so application/gzip. A name that ends in a dot gives a bare ".", which has
    // no entry and yields the fallback.
    py::object extension = dot + parts[py::int_(-1)].attr(rt::name("lower"))();
    return a.global("EXTENSION_TO_MIME_TYPE").attr(rt::name("get"))(extension, fallback);
}

py::object get_extension_from_mime_type(Args& a) {
    // The keys are StrEnum members, which hash and compare like their string values, so a plain
    // "text/css" finds its entry. The match is exact, case included, and get without a default
    // returns None for an unknown type.
    return a.global("MIME_TYPE_TO_EXTENSION").attr(rt::name("get"))(a[0]);
}

bool in_base64_alphabet(Py_UCS4 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict RFC 4648 base64: the standard alphabet, "=" only as the padding
// that completes the last group of four, nothing after it. Returns the
// reason a text is not valid, or nullptr.
const char* base64_error(py::handle text) {
    // The PyUnicode macros below read the string's storage without checking the type, so text must
    // be a str. validate_base64 makes sure of that before it calls.
    PyObject* s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    // Index of the first "=", or n when there is none: what lies before it is data, and n - pad_at
    // is the length of the padding.
    Py_ssize_t pad_at = n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '=') {
            pad_at = i;
            break;
        }
        // Spaces and line breaks are refused here too, and so are "-" and "_" of the URL-safe
        // alphabet.
        if (!in_base64_alphabet(c)) return "Only base64 data is allowed";
    }
    // For an empty string pad_at is 0 as well; the n > 0 test keeps it out of this case, and it
    // then passes the remaining checks as valid.
    if (pad_at == 0 && n > 0) return "Leading padding not allowed";
    for (Py_ssize_t i = pad_at; i < n; ++i) {
        // "QQ=A" ends here, although its length is a multiple of four.
        if (PyUnicode_READ(kind, data, i) != '=') return "Excess data after padding";
    }
    Py_ssize_t pads = n - pad_at;
    Py_ssize_t rest = pad_at % 4;
    // A single character carries six bits, less than one byte, so no amount of padding can
    // complete the group: "QUJDR" has pad_at 5 and rest 1.
    if (rest == 1) return "Invalid base64-encoded string: the last group holds a single character";
    // Two data characters in the last group need two pads, three need one. "QQ==" has rest 2,
    // needed 2 and pads 2, and passes; "QUI" has needed 1 and pads 0, so its padding is incorrect;
    // "QUJD=" has needed 0 and pads 1, which is excess.
    Py_ssize_t needed = rest == 0 ? 0 : 4 - rest;
    if (pads > needed) return "Excess padding not allowed";
    if (pads < needed) return "Incorrect padding";
    return nullptr;
}

py::object validate_base64(Args& a) {
    py::object value = a[1];
    // pydantic runs a field validator after its own type check by default, so through the model
    // the value is already a str. The test covers direct calls and protects the unchecked reads in
    // base64_error.
    const char* reason = PyUnicode_Check(value.ptr()) ? base64_error(value) : "argument should be a str";
    // The text goes back as it came, still encoded; the check decodes nothing.
    if (!reason) return value;
    // The decoding error becomes the cause of the field's error.
    PyErr_SetString(rt::import_from("binascii", "Error").ptr(), reason);
    // The constructor takes the pending Python error out of the interpreter, so the binascii error
    // set just above must exist by now and is then held in cause.
    py::error_already_set cause;
    rt::raise_from(PyExc_ValueError, kBase64Message, cause);
}

void define_enums(rt::Scope& m) {
    py::object str_enum = rt::import_from("enum", "StrEnum");

    rt::ClassBuilder artifact_type = m.cls("ArtifactType", py::make_tuple(str_enum), py::dict(),
                                           "Common artifact types for A2A artifacts.");
    artifact_type.set("FILE", py::str("file"));
    artifact_type.set("DATA", py::str("data"));
    artifact_type.set("TEXT", py::str("text"));
    artifact_type.finish();

    rt::ClassBuilder mime_type =
        m.cls("MimeType", py::make_tuple(str_enum), py::dict(), "Common MIME types for A2A artifacts.");
    for (const MimeEntry& entry : kMimeTypes) mime_type.set(entry.member, py::str(entry.value));
    py::object mime_enum = mime_type.finish();

    py::dict to_mime;
    for (const MimeEntry& entry : kMimeTypes) {
        // The values are the enum's members, not plain strings, so the enum has to be finished
        // before this loop.
        for (const char* extension : entry.extensions) to_mime[py::str(extension)] = mime_enum.attr(entry.member);
    }
    m.set("EXTENSION_TO_MIME_TYPE", to_mime);
    // The inverse: a later extension of the same MIME type overwrites an
    // earlier one.
    py::dict to_extension;
    // Dictionaries iterate in insertion order, so the table's order decides: text/html first gets
    // ".html" and then ".htm", and image/jpeg ends with ".jpeg". Reordering an entry's extensions
    // changes what get_extension_from_mime_type returns.
    for (auto item : to_mime) to_extension[item.second] = item.first;
    m.set("MIME_TYPE_TO_EXTENSION", to_extension);
}

void define_artifact(rt::Scope& m) {
    py::object typing = rt::import("typing");
    py::object builtins = rt::import("builtins");
    py::object pydantic = rt::import("pydantic");
    py::object field = pydantic.attr("Field");
    py::object str_type = builtins.attr("str");
    py::object artifact_type = m.get("ArtifactType");

    rt::ClassBuilder c = m.cls("Artifact", py::make_tuple(pydantic.attr("BaseModel")), py::dict(),
                               "Represents an artifact payload used by A2A helpers and executors.");
    c.field("artifact_type", artifact_type,
            field(py::arg("default") = artifact_type.attr("FILE"),
                  py::arg("description") = "The type of artifact. Defaults to FILE."));
    // An ellipsis as default is pydantic's mark for a required field, so data, name and mime_type
    // must be given, while the other fields have defaults.
    c.field("data", str_type,
            field(py::arg("default") = py::ellipsis(),
                  py::arg("description") = "Base64-encoded content of the artifact."));
    c.field("name", str_type,
            field(py::arg("default") = py::ellipsis(),
                  py::arg("description") = "Display name or filename of the artifact."));
    c.field("description", str_type,
            field(py::arg("default") = "",
                  py::arg("description") = "Optional description for the artifact. Defaults to empty string."));
    // Typed as a plain str, not as MimeType, so a type that the table lacks is accepted.
    c.field("mime_type", str_type,
            field(py::arg("default") = py::ellipsis(), py::arg("description") = "MIME type of the artifact content."));
    py::object metadata_type =
        typing.attr("Optional")[builtins.attr("dict")[py::make_tuple(str_type, typing.attr("Any"))]];
    c.field("metadata", metadata_type,
            field(py::arg("default") = py::none(),
                  py::arg("description") = "Optional per-artifact metadata to pass through."));

    // @field_validator("data") @classmethod def validate_base64(cls, v: str) -> str
    py::object validator = c.fn("validate_base64", {Param("cls"), Param("v").ann(str_type)}, validate_base64,
                                "Validate that 'data' is a valid base64 string.", str_type);
    py::object classmethod = py::reinterpret_borrow<py::object>(rt::type(PyClassMethod_Type));
    // The wrapping order is that of the stacked decorators, classmethod innermost. Because of it
    // the class arrives as the first argument, and validate_base64 reads the value from a[1].
    c.set("validate_base64", pydantic.attr("field_validator")("data")(classmethod(validator)));
    c.finish();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Type definitions and constants for A2A artifact generation."));
    m.from_import("typing", {"Any"});
    m.from_import("enum", {"StrEnum"});
    m.from_import("pydantic", {"BaseModel", "Field", "field_validator"});

    define_enums(m);
    define_artifact(m);

    py::object str_type = rt::import("builtins").attr("str");
    m.def("get_mime_type_from_filename", {Param("filename").ann(str_type)}, get_mime_type_from_filename,
          "Get MIME type from filename extension.", str_type);
    m.def("get_extension_from_mime_type", {Param("mime_type").ann(str_type)}, get_extension_from_mime_type,
          "Get file extension from MIME type.", rt::import("typing").attr("Optional")[str_type]);
}

}  // namespace

RT_MODULE("vesk_agents.a2a.types", body);
