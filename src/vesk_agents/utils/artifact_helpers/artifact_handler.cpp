// ArtifactHandler: turns what a tool produced (bytes, text, or text that is
// already base64) into an artifact payload paired with the text the agent
// sees, with an optional per-instance cache keyed by a content hash.
#include <string>
#include <string_view>
#include <tuple>

#include "artifact_handler.hpp"

namespace {

using rt::Args;
using rt::Param;
using vesk_agents::artifact_helpers::text_form;

// Shared by create_file_artifact and create_text_artifact, which both lead to create_artifact.
constexpr const char* kDeprecatedMethodReason = "Use create_artifact(...) which handles text and binary.";

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four output characters for each started group of three bytes: 3 bytes give (3 + 2) / 3 * 4 =
    // 4, and 4 bytes give 8. This is the exact final length, so the string does not grow again.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= in.size(); i += 3) {
        // The cast matters where char is signed: a byte of 0x80 or more would be negative, and
        // shifting it would give an index outside the alphabet.
        auto b0 = static_cast<unsigned char>(in[i]);
        auto b1 = static_cast<unsigned char>(in[i + 1]);
        auto b2 = static_cast<unsigned char>(in[i + 2]);
        // Three bytes are cut into four 6-bit indexes. "Man" is 0x4D 0x61 0x6E, which gives 19,
        // 22, 5 and 46, so "TWFu".
        out.push_back(kAlphabet[b0 >> 2]);
        out.push_back(kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
        out.push_back(kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)]);
        out.push_back(kAlphabet[b2 & 0x3F]);
    }
    // Zero, one or two bytes are left here. With zero, neither branch runs and no padding is
    // added, so empty input gives an empty string.
    std::size_t rest = in.size() - i;
    if (rest == 1) {
        // Eight bits fill one index and two bits of the next, the rest being zero: "M" gives 19
        // and 16, so "TQ==".
        auto b0 = static_cast<unsigned char>(in[i]);
        out.push_back(kAlphabet[b0 >> 2]);
        out.push_back(kAlphabet[(b0 & 0x03) << 4]);
        out.append("==");
    } else if (rest == 2) {
        // Sixteen bits fill two indexes and four bits of the third: "Ma" gives 19, 22 and 4, so
        // "TWE=".
        auto b0 = static_cast<unsigned char>(in[i]);
        auto b1 = static_cast<unsigned char>(in[i + 1]);
        out.push_back(kAlphabet[b0 >> 2]);
        out.push_back(kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
        out.push_back(kAlphabet[(b1 & 0x0F) << 2]);
        out.push_back('=');
    }
    return out;
}

// Creates the cache that create_artifact, clear_cache and get_cache_size rely on. It maps the hex
// key from generate_artifact_hash to a whole response dict; entries leave it only through
// clear_cache.
py::object init(Args& a) {
    a[0].attr(rt::name("_artifact_cache")) = py::dict();
    return py::none();
}

// The deprecated creators hand everything to create_artifact by keyword.
py::object create_through_create_artifact(Args& a) {
    // The call goes through the instance's attribute, so a subclass that overrides create_artifact
    // also changes the deprecated creators.
    return a[0].attr(rt::name("create_artifact"))(py::arg("result") = a[1], py::arg("data") = a[2],
                                        py::arg("artifact_name") = a[3], py::arg("artifact_description") = a[4],
                                        py::arg("mime_type") = a[5], py::arg("enable_deduplication") = a[6]);
}

// Works in a fixed order, as each step needs the one before: the MIME type decides whether the
// content is text, that decides how a string is encoded, and the base64 text goes into both the
// cache key and the payload. The helpers are reached through self and can be overridden.
py::object create_artifact(Args& a) {
    py::object self = a[0];
    py::object result = a[1];
    py::object name = a[3];
    py::object description = a[4];
    bool deduplicate = rt::truthy(a[6]);

    py::object mime = self.attr(rt::name("_infer_mime_type"))(name, a[5]);
    py::object as_text = self.attr(rt::name("_is_text_mime"))(mime);
    py::object b64 = self.attr(rt::name("_encode_to_base64"))(a[2], as_text);

    // Stays null without deduplication, so it may be used only under the same flag, as the store
    // at the end does.
    py::object key;
    if (deduplicate) {
        // The key is taken from the encoded content, so equal content matches whatever form it
        // came in: b"hi" and the text "hi" both become "aGk=". Name and MIME type count as well,
        // but the description does not, so a hit returns the description stored first.
        key = self.attr(rt::name("generate_artifact_hash"))(b64, name, mime);
        py::object cache = self.attr(rt::name("_artifact_cache"));
        if (rt::contains(cache, key)) {
            // The cached payload itself, with a text that says so.
            py::object artifact = cache[key][py::str("artifact")];
            py::dict hit;
            hit["result"] = py::str("Using cached artifact: ") + text_form(artifact[py::str("name")]);
            hit["artifact"] = artifact;
            return hit;
        }
    }
    // Built before anything is cached, so when building the payload raises, no entry is left
    // behind.
    py::object payload =
        self.attr(rt::name("_build_artifact_payload"))(py::arg("b64_data") = b64, py::arg("name") = name,
                                                       py::arg("description") = description, py::arg("mime") = mime);
    py::dict response;
    response["result"] = result;
    response["artifact"] = payload;
    // The cache holds the same dict that is returned, not a copy, so a change the caller makes to
    // its payload shows up in later hits.
    if (deduplicate) self.attr(rt::name("_artifact_cache"))[key] = response;
    return response;
}

// Returns the override without checking its form, so is_text_mime sees exactly what the caller
// wrote.
py::object infer_mime_type(Args& a) {
    // An explicit MIME type is used as given; an empty one counts as absent.
    if (rt::truthy(a[2])) return a[2];
    return a.global("get_mime_type_from_filename")(a[1]);
}

py::object is_text_mime(Args& a) {
    py::object mime = a[1];
    if (!PyUnicode_Check(mime.ptr())) return py::bool_(false);
    // The final -1 asks for a match at the start, not at the end. The match is case-sensitive, and
    // parameters may follow: "text/plain; charset=utf-8" counts as text.
    Py_ssize_t starts = PyUnicode_Tailmatch(mime.ptr(), py::str("text/").ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) throw py::error_already_set();
    if (starts) return py::bool_(true);
    // Whole-string comparison, so "application/json" counts as text while the same type with
    // parameters after it does not.
    int is_json = PyUnicode_Compare(mime.ptr(), py::str("application/json").ptr());
    // PyUnicode_Compare returns -1 both for "less than" and for failure, so only a pending
    // exception tells the two apart.
    if (is_json == -1 && PyErr_Occurred()) throw py::error_already_set();
    return py::bool_(is_json == 0);
}

py::object encode_to_base64(Args& a) {
    py::object data = a[1];
    py::object raw;
    // Bytes are encoded whatever the text flag says; the flag matters only for strings.
    if (PyBytes_Check(data.ptr())) {
        raw = data;
    } else if (PyUnicode_Check(data.ptr())) {
        // Non-text content given as a string is base64 already.
        if (!rt::truthy(a[2])) return data;
        // Text is encoded as UTF-8 first: "é" becomes the bytes C3 A9 and then "w6k=". A string
        // with a lone surrogate cannot be encoded and raises here.
        PyObject* utf8 = PyUnicode_AsUTF8String(data.ptr());
        if (!utf8) throw py::error_already_set();
        // Takes over the new reference, and raw then keeps the buffer alive for the string_view
        // below.
        raw = py::reinterpret_steal<py::object>(utf8);
    } else {
        // Other bytes-like objects, such as bytearray, also end here.
        rt::raise(PyExc_TypeError, "data must be bytes or str");
    }
    // The length is passed explicitly, so zero bytes in the content do not cut it short.
    return py::str(base64_encode(
        std::string_view(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())))));
}

// Text and binary content both get the type FILE; the MIME type is what tells them apart.
// Constructing the model validates the fields, and its errors pass to the caller unchanged.
py::object build_artifact_payload(Args& a) {
    py::object artifact = a.global("Artifact")(
        py::arg("artifact_type") = a.global("ArtifactType").attr(rt::name("FILE")), py::arg("data") = a[1],
        py::arg("name") = a[2], py::arg("description") = a[3], py::arg("mime_type") = a[4]);
    return artifact.attr(rt::name("model_dump"))();
}

py::object create_error_response(Args& a) { return py::str("Error: ") + text_form(a[1]); }

// Empties the existing dict in place. Payloads already handed out stay valid, and the next
// identical artifact is built anew.
py::object clear_cache(Args& a) {
    a[0].attr(rt::name("_artifact_cache")).attr(rt::name("clear"))();
    return py::none();
}

py::object get_cache_size(Args& a) {
    Py_ssize_t n = PyObject_Length(a[0].attr(rt::name("_artifact_cache")).ptr());
    // A negative length means that a Python exception is already set, so it must be thrown and not
    // returned as a number.
    if (n < 0) throw py::error_already_set();
    return py::int_(n);
}

py::object generate_artifact_hash(Args& a) {
    // Each part is framed by its byte length ("<n>:<bytes>"), so no two
    // different triples share a key, whatever ":" they hold.
    py::object digest = a.global("hashlib").attr(rt::name("sha256"))();
    py::object update = digest.attr(rt::name("update"));
    // Static method, so there is no self and the content, name and MIME type start at index 0.
    for (std::size_t i = 0; i < 3; ++i) {
        // "surrogatepass" lets names with lone surrogates be hashed, where strict UTF-8 would
        // raise.
        PyObject* encoded = PyUnicode_AsEncodedString(text_form(a[i]).ptr(), "utf-8", "surrogatepass");
        if (!encoded) throw py::error_already_set();
        py::object part = py::reinterpret_steal<py::object>(encoded);
        // Counts encoded bytes, not characters, so "é" is framed as "2:". The frames keep
        // neighbouring parts apart: "ab" then "c" hashes as "2:ab1:c", while "a" then "bc" hashes
        // as "1:a2:bc".
        update(py::bytes(std::to_string(PyBytes_GET_SIZE(encoded)) + ":"));
        update(part);
    }
    return digest.attr(rt::name("hexdigest"))();
}

}  // namespace

namespace vesk_agents::artifact_helpers {

// The scope must already hold "deprecated", which is fetched below while the class is being
// defined. The names used inside the methods, such as Artifact and hashlib, are looked up only
// when those methods run.
void define_artifact_handler(rt::Scope& m) {
    py::object typing = rt::import("typing");
    py::object builtins = rt::import("builtins");
    py::object str_type = builtins.attr("str");
    py::object bool_type = builtins.attr("bool");
    py::object data_type = typing.attr("Union")[py::make_tuple(builtins.attr("bytes"), str_type)];
    py::object optional_str = typing.attr("Optional")[str_type];
    py::object response_type = builtins.attr("dict")[py::make_tuple(str_type, typing.attr("Any"))];
    // One decorator serves both deprecated methods, since version and reason are the same.
    py::object deprecated = m.get("deprecated")(py::arg("version") = "0.5.0",
                                                py::arg("reason") = kDeprecatedMethodReason);

    rt::ClassBuilder c = m.cls("ArtifactHandler", py::tuple(), py::dict(),
                               "Handler class for creating and managing artifacts in agent tools.");
    c.def("__init__", {Param("self")}, init, "Initialize the ArtifactHandler.");
    // The two deprecated creators differ only in the name and type of the
    // content parameter.
    for (auto [name, content, content_type] : {std::tuple<const char*, const char*, py::handle>{
                                                   "create_file_artifact", "artifact_data", data_type},
                                               {"create_text_artifact", "artifact_text", str_type}}) {
        // content_type is a handle that owns nothing; data_type and str_type outlive the loop and
        // keep it valid. Self takes index 0, so the order here must match a[1] to a[6] in
        // create_through_create_artifact.
        c.decorated(deprecated, name,
                    {Param("self"), Param("result").ann(str_type), Param(content).ann(content_type),
                     Param("artifact_name").ann(str_type), Param("artifact_description", py::str("")).ann(str_type),
                     Param("mime_type", py::none()).ann(optional_str),
                     Param("enable_deduplication", true).ann(bool_type)},
                    create_through_create_artifact, "Deprecated. Use create_artifact instead.", response_type);
    }
    // Deduplication is on by default for callers who use a handler directly, whereas the module's
    // creators switch it off.
    c.def("create_artifact",
          {Param("self"), Param("result").ann(str_type), Param("data").ann(data_type),
           Param("artifact_name").ann(str_type), Param("artifact_description", py::str("")).ann(str_type),
           Param("mime_type", py::none()).ann(optional_str), Param("enable_deduplication", true).ann(bool_type)},
          create_artifact,
          "Create an artifact with automatic text/binary handling.\n\n"
          "Args:\n"
          "    result: The message shown to the agent.\n"
          "    data: Bytes for binary; str for text or base64.\n"
          "    artifact_name: The file name presented to users; the MIME type follows from it when none is given.\n"
          "    artifact_description: The description stored in the artifact.\n"
          "    mime_type: If None, inferred from filename.\n"
          "    enable_deduplication: Whether to deduplicate by content hash.\n\n"
          "Returns:\n"
          "    A dictionary with the agent's text under \"result\" and the artifact payload under \"artifact\".",
          response_type);
    // create_artifact calls this and the next two helpers by name and position, so a rename or a
    // new parameter order has to be made there too.
    c.def("_infer_mime_type", {Param("self"), Param("artifact_name").ann(str_type),
                               Param("override_mime_type").ann(optional_str)},
          infer_mime_type, "The given MIME type, else the one of the file name's extension.", str_type);
    c.def("_is_text_mime", {Param("self"), Param("mime").ann(str_type)}, is_text_mime,
          "Whether content of this MIME type is text.", bool_type);
    c.def("_encode_to_base64", {Param("self"), Param("data").ann(data_type), Param("treat_as_text").ann(bool_type)},
          encode_to_base64, "Base64 text of the content; a string that is not text is base64 already.", str_type);
    // Called by keyword from create_artifact, so b64_data, name, description and mime must keep
    // these names.
    c.def("_build_artifact_payload",
          {Param("self"), Param("b64_data").ann(str_type), Param("name").ann(str_type),
           Param("description").ann(str_type), Param("mime").ann(str_type)},
          build_artifact_payload, "Validate the artifact and return its payload dictionary.", response_type);
    c.def("create_error_response", {Param("self"), Param("error_message").ann(str_type)}, create_error_response,
          "Create a standardized error response for tools.", str_type);
    c.def("clear_cache", {Param("self")}, clear_cache, "Clear the artifact cache.", py::none());
    c.def("get_cache_size", {Param("self")}, get_cache_size, "Get the number of cached artifacts.",
          builtins.attr("int"));
    // Static, yet create_artifact calls it through self, which passes no instance; the three
    // arguments arrive in the order declared here.
    c.static_method("generate_artifact_hash",
                    {Param("artifact_data").ann(str_type), Param("name").ann(str_type),
                     Param("mime_type").ann(str_type)},
                    generate_artifact_hash, "Generate a hash for artifact deduplication.", str_type);
    c.finish();
}

}  // namespace vesk_agents::artifact_helpers
