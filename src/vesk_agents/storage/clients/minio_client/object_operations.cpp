// Object operations of MinioObjectStorage. Each makes one synchronous call of
// the MinIO client on the configured bucket and turns the client's failures
// into the system's error kinds: the service's S3Error and urllib3's network
// errors become ConnectionError (a few S3 codes mean something more precise),
// everything else reaches the caller unchanged.
#include "vesk_agents/storage/clients/minio_client/object_operations.hpp"
#include "vesk_agents/storage/client_annotations.hpp"

#include <string>

namespace {

using rt::Args;
using rt::Param;

bool is_s3_error(const Args& a, const py::error_already_set& e) { return e.matches(a.global("S3Error")); }

// True when `e` is an S3Error whose code is the module constant `code_name`.
bool s3_code_is(const Args& a, const py::error_already_set& e, const char* code_name) {
    return is_s3_error(a, e) && py::object(e.value().attr("code")).equal(a.global(code_name));
}

// Raises the ConnectionError of an operation for an S3 error or a network
// error; returns for any other error, which the caller re-raises unchanged.
void raise_as_connection_error(const Args& a, const py::error_already_set& e, const py::str& s3_head,
                               const char* network_head) {
    if (is_s3_error(a, e)) rt::raise_from(PyExc_ConnectionError, rt::cat({s3_head, e.value()}), e);
    if (e.matches(a.global("HTTPError"))) {
        rt::raise_from(PyExc_ConnectionError, rt::cat({network_head, e.value()}), e);
    }
}

// (stream, length) for an upload. A stream is measured without reading it:
// from its current position to its end, and left where it was, so that a
// stream handed over part-way through uploads exactly its remainder.
py::object prepare_file_stream(Args& a) {
    py::object data = a[1];
    py::object stream;
    py::object length;
    if (PyBytes_Check(data.ptr())) {
        stream = a.global("BytesIO")(data);
        length = py::int_(PyBytes_GET_SIZE(data.ptr()));
    } else {
        try {
            py::object start = data.attr("tell")();
            data.attr("seek")(0, 2);
            py::object end = data.attr("tell")();
            data.attr("seek")(start);
            length = end - start;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_AttributeError)) throw;
            rt::Handling h(e);
            rt::raise_from(PyExc_ValueError, rt::cat({"Invalid file stream: ", e.value()}), e);
        }
        stream = data;
    }
    if (length <= py::int_(0)) rt::raise(PyExc_ValueError, "File stream is empty.");
    return py::make_tuple(stream, length);
}

py::object upload(Args& a) {
    py::object self = a[0];
    py::object key = a[1];
    if (self.attr("_bucket_exists").is_none()) self.attr("_ensure_bucket_exists")();
    py::object prepared = self.attr("_prepare_file_stream")(a[2]);
    py::object stream = prepared[py::int_(0)];
    py::object length = prepared[py::int_(1)];
    // `filename` (a[3]) is accepted by the contract and has no effect here.
    try {
        self.attr("client").attr("put_object")(py::arg("bucket_name") = self.attr("bucket"),
                                               py::arg("object_name") = key, py::arg("data") = stream,
                                               py::arg("length") = length, py::arg("content_type") = a[4],
                                               py::arg("metadata") = a[5]);
    } catch (py::error_already_set& e) {
        rt::Handling h(e);
        raise_as_connection_error(a, e, rt::cat({"Failed to upload object '", key, "' to Minio: "}),
                                  "A network error occurred during object upload: ");
        throw;
    }
    return key;
}

py::object get(Args& a) {
    py::object self = a[0];
    py::object key = a[1];
    try {
        py::object response = self.attr("client").attr("get_object")(py::arg("bucket_name") = self.attr("bucket"),
                                                                      py::arg("object_name") = key);
        // The response is closed once the read ends, whether it succeeded
        // or not.
        py::object data;
        try {
            data = response.attr("read")();
        } catch (py::error_already_set& read_error) {
            rt::Handling h(read_error);
            response.attr("close")();
            throw;
        }
        response.attr("close")();
        return data;
    } catch (py::error_already_set& e) {
        rt::Handling h(e);
        if (s3_code_is(a, e, "S3_ERR_NO_SUCH_KEY")) {
            rt::raise_from(PyExc_KeyError, rt::cat({"Object with key '", key, "' not found"}), e);
        }
        raise_as_connection_error(a, e, rt::cat({"Failed to get object '", key, "': "}),
                                  "A network error occurred during object retrieval: ");
        throw;
    }
}

py::object delete_(Args& a) {
    py::object self = a[0];
    py::object key = a[1];
    try {
        self.attr("client").attr("remove_object")(py::arg("bucket_name") = self.attr("bucket"),
                                                  py::arg("object_name") = key);
    } catch (py::error_already_set& e) {
        // Deleting what is not there is not an error.
        if (s3_code_is(a, e, "S3_ERR_NO_SUCH_KEY")) return py::none();
        rt::Handling h(e);
        raise_as_connection_error(a, e, rt::cat({"Failed to delete object '", key, "': "}),
                                  "A network error occurred during file deletion: ");
        throw;
    }
    return py::none();
}

py::object object_exists(Args& a) {
    py::object self = a[0];
    py::object key = a[1];
    try {
        self.attr("client").attr("stat_object")(self.attr("bucket"), key);
    } catch (py::error_already_set& e) {
        if (s3_code_is(a, e, "S3_ERR_NO_SUCH_KEY") || s3_code_is(a, e, "S3_ERR_NO_SUCH_BUCKET")) {
            return py::bool_(false);
        }
        rt::Handling h(e);
        raise_as_connection_error(a, e, rt::cat({"Failed to check object existence '", key, "': "}),
                                  "A network error occurred while checking object existence: ");
        throw;
    }
    return py::bool_(true);
}

py::object list_objects(Args& a) {
    py::object self = a[0];
    py::object bucket = self.attr("bucket");
    py::list names;
    // The listing is lazy: walking it makes the requests, so the walk stands
    // inside the error mapping too.
    try {
        py::object entries = self.attr("client").attr("list_objects")(bucket, py::arg("prefix") = a[1]);
        for (py::handle entry : py::iter(entries)) names.append(entry.attr("object_name"));
    } catch (py::error_already_set& e) {
        rt::Handling h(e);
        raise_as_connection_error(a, e, rt::cat({"Failed to list objects in bucket '", bucket, "': "}),
                                  "A network error occurred while listing objects: ");
        throw;
    }
    return names;
}

py::object generate_presigned_url(Args& a) {
    py::object self = a[0];
    py::object key = a[1];
    py::object hours = a[2];
    if (hours <= py::int_(0)) rt::raise(PyExc_ValueError, "Expiration time must be positive");
    py::object span = a.global("timedelta")(py::arg("hours") = hours);
    try {
        return self.attr("client").attr("presigned_get_object")(
            py::arg("bucket_name") = self.attr("bucket"), py::arg("object_name") = key, py::arg("expires") = span,
            py::arg("response_headers") = a[3]);
    } catch (py::error_already_set& e) {
        rt::Handling h(e);
        raise_as_connection_error(a, e, rt::cat({"Failed to generate presigned URL for '", key, "': "}),
                                  "A network error occurred while generating presigned URL: ");
        throw;
    }
}

}  // namespace

namespace vesk_agents::storage::minio_client {

void define_object_operations(rt::ClassBuilder& c) {
    const auto& [typing, str_t, bytes_t, bool_t, int_t, optional_str, optional_headers, data_t] =
        vesk_agents::storage::ClientAnnotations{};

    c.def("_prepare_file_stream", {Param("self"), Param("file_stream").ann(data_t)}, prepare_file_stream,
          "Return the stream to upload and its length in bytes; a byte string becomes an in-memory stream.",
          typing.attr("Tuple")[py::make_tuple(typing.attr("BinaryIO"), int_t)]);
    c.def("upload",
          {Param("self"), Param("object_key").ann(str_t), Param("file_stream").ann(data_t),
           Param("filename", py::none()).ann(optional_str), Param("content_type", py::none()).ann(optional_str),
           Param("metadata", py::none()).ann(optional_headers)},
          upload, "Upload the data under the key and return the key.", str_t);
    c.def("get", {Param("self"), Param("object_key").ann(str_t)}, get,
          "Return the whole content of the object; KeyError when it does not exist.", bytes_t);
    c.def("delete", {Param("self"), Param("object_key").ann(str_t)}, delete_,
          "Delete the object; deleting a missing object is not an error.", py::none());
    c.def("object_exists", {Param("self"), Param("object_key").ann(str_t)}, object_exists,
          "Return True if the object exists.", bool_t);
    c.def("list_objects", {Param("self"), Param("prefix", "").ann(str_t)}, list_objects,
          "Return the names of the objects listed under the prefix.", typing.attr("List")[str_t]);
    c.def("generate_presigned_url",
          {Param("self"), Param("object_key").ann(str_t), Param("expires", 24).ann(int_t),
           Param("response_headers", py::none()).ann(optional_headers)},
          generate_presigned_url, "Return a presigned URL for reading the object during `expires` hours.", str_t);
}

}  // namespace vesk_agents::storage::minio_client
