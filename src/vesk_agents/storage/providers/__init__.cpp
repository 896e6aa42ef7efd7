// Key/value storage providers of tool outputs.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.set("BaseStorageProvider", rt::import_from("vesk_agents.storage.providers.base", "BaseStorageProvider"));
    m.set("StorageError", rt::import_from("vesk_agents.storage.providers.base", "StorageError"));
    m.set("InMemoryStorageProvider",
          rt::import_from("vesk_agents.storage.providers.memory", "InMemoryStorageProvider"));
    m.set("ObjectStorageProvider",
          rt::import_from("vesk_agents.storage.providers.object_storage", "ObjectStorageProvider"));
    m.set("__all__",
          py::list(py::make_tuple("BaseStorageProvider", "StorageError", "InMemoryStorageProvider",
                                  "ObjectStorageProvider")));
}

}  // namespace

RT_PACKAGE("vesk_agents.storage.providers", body);
