// Storage provider over an object-storage client: every value is one object
// whose key is the provider's prefix followed by the storage key, whose body
// is the value as JSON (the default) or, only when asked for explicitly, in
// pickle form, and whose metadata names the storage key and the format.
//
// Reading a pickle body runs whatever code its writer chose, so a JSON
// provider never unpickles: a body in the other format is reported as a
// StorageError.
#include "runtime/runtime.hpp"

#include <string>

namespace {

using rt::Args;
using rt::Param;

// Pickle protocols 2 and later begin with the PROTO opcode; no UTF-8 text
// (and so no JSON body) can begin with this byte.
bool looks_like_pickle(py::handle data) {
    // For a value that is neither bytes nor bytearray the pointer stays null and the size 0; the
    // size test below comes first, so the pointer is then not read.
    const char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(data.ptr())) {
        bytes = PyBytes_AS_STRING(data.ptr());
        size = PyBytes_GET_SIZE(data.ptr());
    } else if (PyByteArray_Check(data.ptr())) {
        bytes = PyByteArray_AS_STRING(data.ptr());
        size = PyByteArray_GET_SIZE(data.ptr());
    }
    // The cast matters where char is signed: the byte 0x80 would otherwise be compared as -128 and
    // never equal 128. A body starting with "{" (0x7B) gives false.
    return size > 0 && static_cast<unsigned char>(bytes[0]) == 0x80;
}

py::object init(Args& a) {
    py::object self = a[0];
    self.attr("client") = a[1];
    // A non-empty prefix ends in exactly one "/", like a directory.
    py::object prefix = a[2];
    if (rt::truthy(prefix)) {
        // "tool_outputs" and "tool_outputs//" both become "tool_outputs/", since all trailing
        // slashes are stripped before one is added.
        prefix = prefix.attr("rstrip")("/") + py::str("/");
    } else {
        prefix = py::str("");
    }
    self.attr("prefix") = prefix;
    // Read again on each call and not fixed into the instance's methods, so changing it later
    // changes how existing bodies are read as well as how new ones are written.
    self.attr("use_json") = a[3];
    return py::none();
}

// The separator comes from the prefix alone: "tool_outputs/" and "run1" give "tool_outputs/run1",
// and with an empty prefix the object key is the storage key. Objects already stored are found
// only while this mapping stays the same.
py::object get_object_key(Args& a) { return py::str(a[0].attr("prefix")) + py::str(a[1]); }

// Both branches return bytes, which the client uploads as an in-memory stream: JSON text has to be
// encoded for that, pickle output already is bytes.
py::object serialize_data(Args& a) {
    py::object self = a[0];
    try {
        if (rt::truthy(self.attr("use_json"))) {
            // No fallback for values JSON cannot hold: turning them into
            // their text would hand back something else than was stored.
            return a.global("json").attr("dumps")(a[1]).attr("encode")("utf-8");
        }
        // Without an explicit protocol, Python 3 writes one later than 2, so the body begins with
        // the byte that looks_like_pickle tests for. Asking for protocol 0 or 1 here would defeat
        // that test.
        return a.global("pickle").attr("dumps")(a[1]);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        rt::raise_from(a.global("StorageError"), rt::cat({"Failed to serialize data: ", e.value()}), e);
    }
}

py::object deserialize_data(Args& a) {
    py::object self = a[0];
    py::object data = a[1];
    bool use_json = rt::truthy(self.attr("use_json"));
    // Checked before any decoding, and outside the try below, so this error is not wrapped a
    // second time in this method's own message.
    if (use_json && looks_like_pickle(data)) {
        rt::raise(a.global("StorageError"),
                  "Failed to deserialize data: the stored body is in pickle format, which is never read while "
                  "JSON serialization is in use");
    }
    try {
        // JSON has its own, smaller set of types: {1: (2, 3)} is read back as {"1": [2, 3]}.
        if (use_json) return a.global("json").attr("loads")(data.attr("decode")("utf-8"));
        return a.global("pickle").attr("loads")(data);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        rt::raise_from(a.global("StorageError"), rt::cat({"Failed to deserialize data: ", e.value()}), e);
    }
}

// Builds the body and uploads it in one call. The object key is worked out before the try, so an
// error from _get_object_key reaches the caller as it is, not as StorageError.
py::object store(Args& a) {
    py::object self = a[0];
    py::object key = a[1];
    py::object object_key = self.attr("_get_object_key")(key);
    try {
        // Serialising inside the try means its StorageError is wrapped again, and the message
        // shows both stages: "Failed to store data in object storage: Failed to serialize data:
        // ...".
        py::object body = self.attr("_serialize_data")(a[2]);
        // The same setting that _serialize_data has just used, so the format entry and the content
        // type describe the body really produced.
        bool use_json = rt::truthy(self.attr("use_json"));
        py::dict metadata;
        // The metadata is information for people and tools: retrieve does not consult it but goes
        // by use_json, so a reader must be configured like the writer.
        metadata["storage_key"] = key;
        metadata["format"] = py::str(use_json ? "json" : "pickle");
        // The keywords are the parameter names of the client's upload, so another client class has
        // to use the same names. The file name is left to its default.
        self.attr("client").attr("upload")(
            py::arg("object_key") = object_key, py::arg("file_stream") = body,
            py::arg("content_type") = py::str(use_json ? "application/json" : "application/octet-stream"),
            py::arg("metadata") = metadata);
        a.global("logger").attr("debug")(rt::cat({"Stored data to object storage: ", object_key}));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        rt::raise_from(a.global("StorageError"), rt::cat({"Failed to store data in object storage: ", e.value()}), e);
    }
    return py::none();
}

py::object retrieve(Args& a) {
    py::object self = a[0];
    py::object key = a[1];
    py::object object_key = self.attr("_get_object_key")(key);
    try {
        py::object body = self.attr("client").attr("get")(object_key);
        // _deserialize_data turns its own failures into StorageError, a KeyError raised while
        // unpickling included, so such a failure is not mistaken below for a missing object.
        return self.attr("_deserialize_data")(body);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        // A client reports a missing object as KeyError.
        if (e.matches(PyExc_KeyError)) {
            // Must come before the general case: the contract promises KeyError for a missing key,
            // and wrapping it in StorageError would hide the difference from callers. It throws,
            // so the line after this block is not reached for a KeyError.
            rt::raise_from(PyExc_KeyError,
                           rt::cat({"Key '", key, "' not found in object storage: ", e.value()}), e);
        }
        rt::raise_from(a.global("StorageError"),
                       rt::cat({"Failed to retrieve data from object storage: ", e.value()}), e);
    }
}

// A failed check falls through to the false at the end, so false means either that the object is
// absent or that the answer could not be obtained; only the log tells them apart.
py::object exists(Args& a) {
    py::object self = a[0];
    py::object object_key = self.attr("_get_object_key")(a[1]);
    try {
        return self.attr("client").attr("object_exists")(object_key);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        a.global("logger").attr("warning")(rt::cat({"Failed to check object existence: ", e.value()}));
    }
    return py::bool_(false);
}

// Returns None whether the deletion worked or failed, so a caller cannot conclude from a normal
// return that the object is gone.
py::object delete_(Args& a) {
    py::object self = a[0];
    py::object object_key = self.attr("_get_object_key")(a[1]);
    try {
        self.attr("client").attr("delete")(object_key);
        // With the MinIO client this line is also logged for an object that was not there, because
        // that client treats such a deletion as a success.
        a.global("logger").attr("debug")(rt::cat({"Deleted object: ", object_key}));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        a.global("logger").attr("warning")(
            rt::cat({"Failed to delete object ", object_key, ": ", e.value()}));
    }
    return py::none();
}

py::object list_keys(Args&) {
    rt::raise(PyExc_NotImplementedError, "list_keys not yet implemented for object storage");
}

// Emptying a shared bucket by prefix is too easy to get wrong; callers
// delete their own keys one by one instead.
py::object clear(Args& a) {
    // Logged before raising, so the attempt leaves a trace even when the caller swallows the
    // exception.
    a.global("logger").attr("warning")(py::str("clear() not implemented for object storage - too dangerous"));
    rt::raise(PyExc_NotImplementedError, "Batch clear not implemented for safety reasons");
}

// Replaces the base class's default of a warning and None: here a failure is raised as
// StorageError.
py::object get_presigned_url(Args& a) {
    py::object self = a[0];
    py::object object_key = self.attr("_get_object_key")(a[1]);
    try {
        // The hours go to the client unconverted, so its `expires` must be in hours too. With the
        // MinIO client a value of 0 raises ValueError, which leaves here as StorageError. Nothing
        // here checks that the object exists.
        return self.attr("client").attr("generate_presigned_url")(py::arg("object_key") = object_key,
                                                                  py::arg("expires") = a[2]);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        rt::raise_from(a.global("StorageError"), rt::cat({"Failed to generate presigned URL: ", e.value()}), e);
    }
}

void body(rt::Scope& m) {
    py::object typing = rt::import("typing");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::handle int_t = rt::type(PyLong_Type);
    py::handle bytes_t = rt::type(PyBytes_Type);
    py::object any_t = typing.attr("Any");

    // The serialising methods fetch json and pickle as module globals at call time, so both must
    // be bound under these names.
    m.set("json", rt::import("json"));
    m.set("pickle", rt::import("pickle"));
    m.from_import("vesk_agents.storage.base", {"BaseObjectStorageClient"});
    m.from_import("vesk_agents.storage.providers.base", {"BaseStorageProvider", "StorageError"});
    m.set("logger", rt::import("vesk_agents.utils.logger_manager")
                        .attr("LoggerManager")()
                        .attr("get_logger")(py::str(m.module_name())));

    rt::ClassBuilder c = m.cls("ObjectStorageProvider", py::make_tuple(m.get("BaseStorageProvider")), py::dict(),
                               "Storage provider that keeps each value as one object in object storage.");
    c.def("__init__",
          {Param("self"), Param("client").ann(m.get("BaseObjectStorageClient")), Param("prefix", "").ann(str_t),
           Param("use_json", true).ann(bool_t)},
          init, nullptr, py::none());
    // The three underscore methods are registered on the class because the public ones call them
    // through self: a subclass can override them, and a rename here must be repeated at those
    // calls.
    c.def("_get_object_key", {Param("self"), Param("key").ann(str_t)}, get_object_key,
          "Return the object key of a storage key: the prefix followed by the key.", str_t);
    c.def("_serialize_data", {Param("self"), Param("data").ann(any_t)}, serialize_data,
          "Return the body bytes of a value in the configured format.", bytes_t);
    c.def("_deserialize_data", {Param("self"), Param("data_bytes").ann(bytes_t)}, deserialize_data,
          "Return the value held by body bytes in the configured format.", any_t);
    c.def("store", {Param("self"), Param("key").ann(str_t), Param("data").ann(any_t)}, store,
          "Upload the value as one object under the prefixed key.", py::none());
    c.def("retrieve", {Param("self"), Param("key").ann(str_t)}, retrieve,
          "Return the value stored under the key; KeyError when it is not stored.", any_t);
    c.def("exists", {Param("self"), Param("key").ann(str_t)}, exists,
          "Return True if the object exists; False, with a warning, when the check fails.", bool_t);
    c.def("delete", {Param("self"), Param("key").ann(str_t)}, delete_,
          "Delete the object; a failure is logged, not raised.", py::none());
    // list_keys and clear must be defined although they just raise: both are abstract in the base
    // class, and without them ObjectStorageProvider could not be instantiated.
    c.def("list_keys", {Param("self"), Param("prefix", "").ann(str_t)}, list_keys,
          "Not supported by object storage: raises NotImplementedError.", typing.attr("List")[str_t]);
    c.def("clear", {Param("self")}, clear, "Not supported by object storage: raises NotImplementedError.",
          py::none());
    c.def("get_presigned_url", {Param("self"), Param("key").ann(str_t), Param("expires_hours", 24).ann(int_t)},
          get_presigned_url, "Return a presigned URL for reading the stored value during `expires_hours` hours.",
          typing.attr("Optional")[str_t]);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.storage.providers.object_storage", body);
