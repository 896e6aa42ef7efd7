// Storage settings and the factory that builds a storage provider from them:
// in memory, or over object storage (a MinIO client from the environment
// unless the caller brings its own client).
#include "runtime/runtime.hpp"

#include <string>

namespace {

using rt::Args;
using rt::Param;

// Pickle bodies run their writer's code when read, so they are used only when
// the setting names the pickle format explicitly; unset or anything else
// means JSON.
bool json_from_setting(py::handle raw) {
    // Blanks around the word and its letter case do not matter: " Off " becomes "off", matches the
    // list and gives false, while "yes" matches nothing and gives true.
    py::object word = raw.attr("strip")().attr("lower")();
    for (const char* off : {"false", "0", "no", "off"}) {
        if (word.equal(py::str(off))) return false;
    }
    return true;
}

// StorageConfig.from_env(): TOOL_OUTPUT_STORAGE_TYPE, TOOL_OUTPUT_OBJECT_PREFIX,
// TOOL_OUTPUT_USE_JSON, read afresh on every call.
py::object config_from_env(Args& a) {
    py::object get = a.global("os").attr("environ").attr("get");
    py::object storage_type_enum = a.global("StorageType");
    py::object memory = storage_type_enum.attr("MEMORY");

    // The fallback is the member's value, the plain text "memory", so lower() works on a string
    // whether or not the variable is set.
    py::object type_word = get("TOOL_OUTPUT_STORAGE_TYPE", memory.attr("value")).attr("lower")();
    // Any word other than "memory" selects object storage, so this path hands the factory one of
    // the two enum members and an unfamiliar word raises no error here.
    py::object storage_type =
        type_word.equal(py::str("memory")) ? memory : py::object(storage_type_enum.attr("OBJECT_STORAGE"));
    py::object prefix = get("TOOL_OUTPUT_OBJECT_PREFIX", a.global("OBJECT_STORAGE_PREFIX"));
    // No fallback is passed, so an unset variable gives None. It has to be tested before
    // json_from_setting, which calls strip() on what it gets.
    py::object use_json_raw = get("TOOL_OUTPUT_USE_JSON");
    bool use_json = use_json_raw.is_none() || json_from_setting(use_json_raw);
    // a[0] is the class the method was called on, so a subclass of StorageConfig gets an instance
    // of itself.
    return a[0](py::arg("storage_type") = storage_type, py::arg("object_prefix") = prefix,
                py::arg("object_use_json") = use_json);
}

// Chooses the provider by config.storage_type. The memory branch returns before the client is
// looked at, so a client passed along with memory settings is ignored.
py::object factory_create(Args& a) {
    py::object config = a[0];
    py::object client = a[1];
    py::object storage_type = config.attr("storage_type");
    py::object storage_type_enum = a.global("StorageType");

    // The comparison is Python's ==, and a StrEnum member equals its text, so a config built by
    // hand with the plain string "memory" works as well as the member.
    if (storage_type.equal(storage_type_enum.attr("MEMORY"))) return a.global("InMemoryStorageProvider")();
    // Settings from from_env hold one of the two members; this catches a StorageConfig constructed
    // directly with some other value, since the dataclass does not check its fields.
    if (!storage_type.equal(storage_type_enum.attr("OBJECT_STORAGE"))) {
        rt::raise(PyExc_ValueError, rt::cat({"Unknown storage type: ", storage_type}));
    }
    // The MinIO settings are read from the environment only when the caller brought no client.
    if (client.is_none()) {
        try {
            py::object minio_config = a.global("MinioConfig").attr("from_env")();
            client = a.global("MinioObjectStorage")(minio_config);
        } catch (py::error_already_set& e) {
            // Missing settings are the caller's to fix; a server that refuses
            // the bucket check reaches the caller as it is.
            if (!e.matches(PyExc_ValueError)) throw;
            rt::Handling h(e);
            // Throws, so the provider below is not built with a client that is still None.
            rt::raise_from(PyExc_ValueError,
                           rt::cat({"Object storage client required but not provided and cannot create from env: ",
                                    e.value()}),
                           e);
        }
    }
    // These keywords must match the parameter names of ObjectStorageProvider.__init__: client,
    // prefix and use_json.
    return a.global("ObjectStorageProvider")(py::arg("client") = client,
                                              py::arg("prefix") = config.attr("object_prefix"),
                                              py::arg("use_json") = config.attr("object_use_json"));
}

// A static method, so a[0] is the optional client and not an instance. Settings are read afresh on
// each call, and the client is passed on as it came, None included.
py::object factory_create_from_env(Args& a) {
    py::object config = a.global("StorageConfig").attr("from_env")();
    return a.global("StorageProviderFactory").attr("create")(config, a[0]);
}

void body(rt::Scope& m) {
    py::object typing = rt::import("typing");
    py::object dataclasses = rt::import("dataclasses");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);

    // config_from_env fetches `os` as a module global, so it has to be bound here.
    m.set("os", rt::import("os"));
    m.from_import("vesk_agents.storage.base", {"BaseObjectStorageClient"});
    m.from_import("vesk_agents.storage.clients.minio_client", {"MinioConfig", "MinioObjectStorage"});
    m.from_import("vesk_agents.storage.providers.base", {"BaseStorageProvider"});
    m.from_import("vesk_agents.storage.providers.memory", {"InMemoryStorageProvider"});
    m.from_import("vesk_agents.storage.providers.object_storage", {"ObjectStorageProvider"});

    // Used both as the default of the object_prefix field and as from_env's fallback, so the two
    // ways of building a config agree.
    m.set("OBJECT_STORAGE_PREFIX", py::str("tool_outputs/"));

    rt::ClassBuilder t = m.cls("StorageType", py::make_tuple(rt::import_from("enum", "StrEnum")), py::dict(),
                               "Kinds of storage provider.");
    t.set("MEMORY", py::str("memory"));
    t.set("OBJECT_STORAGE", py::str("object_storage"));
    // The enum has to be finished before StorageConfig, whose first field takes the MEMORY member
    // as its default.
    py::object storage_type = t.finish();

    rt::ClassBuilder c = m.cls("StorageConfig", py::tuple(), py::dict(), "Settings of tool-output storage.");
    c.field("storage_type", storage_type, storage_type.attr("MEMORY"));
    c.field("object_prefix", str_t, m.get("OBJECT_STORAGE_PREFIX"));
    c.field("object_use_json", bool_t, py::bool_(true));
    c.class_method("from_env", {Param("cls")}, config_from_env,
                   "Read the settings from TOOL_OUTPUT_STORAGE_TYPE, TOOL_OUTPUT_OBJECT_PREFIX and "
                   "TOOL_OUTPUT_USE_JSON.");
    // dataclass() turns the three fields into the keyword constructor that config_from_env calls.
    // This must be done before the factory below takes StorageConfig as an annotation.
    m.set("StorageConfig", dataclasses.attr("dataclass")(c.finish()));

    py::object optional_client = typing.attr("Optional")[m.get("BaseObjectStorageClient")];
    rt::ClassBuilder f = m.cls("StorageProviderFactory", py::tuple(), py::dict(), "Builds storage providers.");
    f.static_method("create",
                    {Param("config").ann(m.get("StorageConfig")),
                     Param("object_storage_client", py::none()).ann(optional_client)},
                    factory_create,
                    "Build the provider the settings choose; object storage uses the given client or a MinIO "
                    "client from the environment.",
                    m.get("BaseStorageProvider"));
    f.static_method("create_from_env", {Param("object_storage_client", py::none()).ann(optional_client)},
                    factory_create_from_env, "Build the provider the environment chooses.",
                    m.get("BaseStorageProvider"));
    f.finish();
}

}  // namespace

RT_MODULE("vesk_agents.storage.config", body);
