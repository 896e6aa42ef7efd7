// The contract every object-storage client fulfils: objects (bytes) under
// string keys in one store, read back, tested, deleted, shared through
// time-limited presigned URLs. Connections, buckets and credentials belong to
// the implementation.
#include "runtime/runtime.hpp"
#include "vesk_agents/storage/client_annotations.hpp"

namespace {

using rt::Args;
using rt::Param;

// The base bodies are only reached through super() from a subclass.
py::object not_implemented(Args&) { rt::raise(PyExc_NotImplementedError); }

void body(rt::Scope& m) {
    // The names bind by position to the fields of ClientAnnotations, so they must follow its field
    // order: swapping str_t and bytes_t there would compile and silently exchange the annotations.
    // The const reference keeps the temporary alive until the end of body.
    const auto& [typing, str_t, bytes_t, bool_t, int_t, optional_str, optional_headers, data_t] =
        vesk_agents::storage::ClientAnnotations{};

    m.from_import("abc", {"ABC"});
    // With ABC as the base, a subclass can be instantiated only once it overrides all five
    // operations below.
    rt::ClassBuilder c = m.cls("BaseObjectStorageClient", py::make_tuple(m.get("ABC")), py::dict(),
                               "Abstract interface of an object-storage client.");
    c.abstract_method("object_exists", {Param("self"), Param("object_key").ann(str_t)}, not_implemented,
                      "Return True if an object is stored under the key.", bool_t);
    // Only the key and the data are required; the other three default to None, so an
    // implementation has to cope with each being absent.
    c.abstract_method("upload",
                      {Param("self"), Param("object_key").ann(str_t), Param("file_stream").ann(data_t),
                       Param("filename", py::none()).ann(optional_str),
                       Param("content_type", py::none()).ann(optional_str),
                       Param("metadata", py::none()).ann(optional_headers)},
                      not_implemented,
                      "Store the data under the key, with optional file name, content type and metadata; "
                      "return the key of the uploaded object.",
                      str_t);
    // KeyError is part of the contract: an implementation translates its own missing-object error,
    // so callers need not know which library is behind it.
    c.abstract_method("get", {Param("self"), Param("object_key").ann(str_t)}, not_implemented,
                      "Return the data of the object stored under the key; KeyError when there is none.", bytes_t);
    c.abstract_method("delete", {Param("self"), Param("object_key").ann(str_t)}, not_implemented,
                      "Delete the object stored under the key.", py::none());
    // The unit is hours, so the default of 24 is one day, or 86400 seconds for a library that
    // counts in seconds.
    c.abstract_method("generate_presigned_url",
                      {Param("self"), Param("object_key").ann(str_t), Param("expires", 24).ann(int_t),
                       Param("response_headers", py::none()).ann(optional_headers)},
                      not_implemented,
                      "Return a presigned URL giving access to the object for `expires` hours, with the "
                      "additional response headers included in the response.",
                      str_t);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.storage.base", body);
