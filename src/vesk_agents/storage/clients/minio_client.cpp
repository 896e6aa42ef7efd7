// Object storage over the MinIO client library: the settings record, the
// client's set-up and the check that its bucket exists. The object
// operations live in minio_client/object_operations.cpp.
//
// Everything this module has to report it raises; it writes no log records.
#include "runtime/runtime.hpp"
#include "vesk_agents/storage/clients/minio_client/object_operations.hpp"

namespace {

using rt::Args;
using rt::Param;

const char* const kIncomplete =
    "MinIO configuration incomplete. Required environment variables: OBJECT_STORAGE_URL, OBJECT_STORAGE_USER, "
    "OBJECT_STORAGE_PASSWORD, OBJECT_STORAGE_BUCKET";

// True for the words that switch a flag on, after trimming and lower-casing:
// a value written " true" in a deployment file must not silently turn TLS off.
bool flag_on(py::handle raw) {
    py::object word = raw.attr("strip")().attr("lower")();
    for (const char* on : {"true", "1", "yes", "on"}) {
        if (word.equal(py::str(on))) return true;
    }
    return false;
}

// MinioConfig.from_env(): the settings from OBJECT_STORAGE_*.
py::object config_from_env(Args& a) {
    py::object get = a.global("os").attr("environ").attr("get");
    py::object endpoint = get("OBJECT_STORAGE_URL");
    py::object access_key = get("OBJECT_STORAGE_USER");
    py::object secret_key = get("OBJECT_STORAGE_PASSWORD");
    py::object bucket = get("OBJECT_STORAGE_BUCKET");
    py::object secure_raw = get("OBJECT_STORAGE_SECURE");
    // Unset and empty both count as missing.
    for (const py::object* v : {&endpoint, &access_key, &secret_key, &bucket}) {
        if (!rt::truthy(*v)) rt::raise(PyExc_ValueError, kIncomplete);
    }
    bool secure = secure_raw.is_none() || flag_on(secure_raw);
    return a[0](py::arg("endpoint") = endpoint, py::arg("access_key") = access_key,
                py::arg("secret_key") = secret_key, py::arg("bucket") = bucket, py::arg("secure") = secure);
}

// MinioObjectStorage(config=None, ensure_bucket=True)
py::object storage_init(Args& a) {
    py::object self = a[0];
    py::object config = a[1];
    if (config.is_none()) config = a.global("MinioConfig").attr("from_env")();
    self.attr("config") = config;
    self.attr("client") = a.global("Minio")(
        py::arg("endpoint") = config.attr("endpoint"), py::arg("access_key") = config.attr("access_key"),
        py::arg("secret_key") = config.attr("secret_key"), py::arg("secure") = config.attr("secure"));
    self.attr("bucket") = config.attr("bucket");
    self.attr("_bucket_exists") = py::none();
    if (rt::truthy(a[2])) self.attr("_ensure_bucket_exists")();
    return py::none();
}

// Tests the bucket once per instance and creates it when missing. The answer
// is cached: a failed creation leaves False (later uploads go ahead without
// asking again), a failed existence test leaves None (the next upload asks).
py::object ensure_bucket_exists(Args& a) {
    py::object self = a[0];
    if (!self.attr("_bucket_exists").is_none()) return py::none();
    py::object bucket = self.attr("bucket");
    try {
        py::object client = self.attr("client");
        py::object exists = client.attr("bucket_exists")(bucket);
        self.attr("_bucket_exists") = exists;
        if (!rt::truthy(exists)) {
            client.attr("make_bucket")(bucket);
            self.attr("_bucket_exists") = py::bool_(true);
        }
    } catch (py::error_already_set& e) {
        // Network errors of urllib3 pass unchanged; only the service's
        // answers are translated.
        if (!e.matches(a.global("S3Error"))) throw;
        rt::Handling h(e);
        std::string name = py::str(bucket);
        if (py::object(e.value().attr("code")).equal(a.global("S3_ERR_ACCESS_DENIED"))) {
            rt::raise_from(PyExc_PermissionError,
                           "Access denied: Insufficient permissions to create bucket '" + name +
                               "'. Please check your AWS/MinIO user permissions.",
                           e);
        }
        rt::raise_from(PyExc_ConnectionError,
                       "Failed to create bucket '" + name + "': " + rt::text(e.value()), e);
    }
    return py::none();
}

void define_config(rt::Scope& m) {
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::object dataclasses = rt::import("dataclasses");

    rt::ClassBuilder c = m.cls("MinioConfig", py::tuple(), py::dict(), "Settings of the MinIO object-storage client.");
    c.annotate("endpoint", str_t);
    c.annotate("access_key", str_t);
    // Kept out of the text form so that logging or printing the settings
    // does not reveal the credential.
    c.field("secret_key", str_t, dataclasses.attr("field")(py::arg("repr") = false));
    c.annotate("bucket", str_t);
    c.field("secure", bool_t, py::bool_(true));
    c.class_method("from_env", {Param("cls")}, config_from_env,
                   "Load the settings from the OBJECT_STORAGE_* environment variables.");
    m.set("MinioConfig", dataclasses.attr("dataclass")(c.finish()));
}

void define_storage(rt::Scope& m) {
    py::object typing = rt::import("typing");
    py::object optional_config = typing.attr("Optional")[m.get("MinioConfig")];
    py::handle bool_t = rt::type(PyBool_Type);

    rt::ClassBuilder c = m.cls("MinioObjectStorage", py::make_tuple(m.get("BaseObjectStorageClient")), py::dict(),
                               "Object storage in one bucket of a MinIO (S3-compatible) server.");
    c.def("__init__",
          {Param("self"), Param("config", py::none()).ann(optional_config),
           Param("ensure_bucket", true).ann(bool_t)},
          storage_init,
          "Build the client from `config` (or from the environment) and, unless `ensure_bucket` is false, make "
          "sure the bucket exists.",
          py::none());
    c.def("_ensure_bucket_exists", {Param("self")}, ensure_bucket_exists,
          "Make sure the bucket exists, creating it when missing; runs at most once per instance.", py::none());
    vesk_agents::storage::minio_client::define_object_operations(c);
    c.finish();
}

void body(rt::Scope& m) {
    m.set("os", rt::import("os"));
    m.from_import("datetime", {"timedelta"});
    m.from_import("io", {"BytesIO"});
    // The MinIO client library is loaded when a client is first built (or an
    // error of it is first tested), not when the storage package is imported.
    m.lazy_from_import({{"minio", {"Minio"}}, {"minio.error", {"S3Error"}}, {"urllib3.exceptions", {"HTTPError"}}});
    m.from_import("vesk_agents.storage.base", {"BaseObjectStorageClient"});

    m.set("S3_ERR_NO_SUCH_KEY", py::str("NoSuchKey"));
    m.set("S3_ERR_NO_SUCH_BUCKET", py::str("NoSuchBucket"));
    m.set("S3_ERR_ACCESS_DENIED", py::str("AccessDenied"));

    define_config(m);
    define_storage(m);
}

}  // namespace

RT_MODULE("vesk_agents.storage.clients.minio_client", body);
