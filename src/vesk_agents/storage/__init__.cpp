// The storage layer's public names: object-storage clients, storage
// providers, their settings and the provider factory.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.set("BaseObjectStorageClient", rt::import_from("vesk_agents.storage.base", "BaseObjectStorageClient"));
    m.set("MinioConfig", rt::import_from("vesk_agents.storage.clients.minio_client", "MinioConfig"));
    m.set("MinioObjectStorage", rt::import_from("vesk_agents.storage.clients.minio_client", "MinioObjectStorage"));
    m.set("StorageConfig", rt::import_from("vesk_agents.storage.config", "StorageConfig"));
    m.set("StorageProviderFactory", rt::import_from("vesk_agents.storage.config", "StorageProviderFactory"));
    m.set("StorageType", rt::import_from("vesk_agents.storage.config", "StorageType"));
    m.set("BaseStorageProvider", rt::import_from("vesk_agents.storage.providers.base", "BaseStorageProvider"));
    m.set("StorageError", rt::import_from("vesk_agents.storage.providers.base", "StorageError"));
    m.set("InMemoryStorageProvider",
          rt::import_from("vesk_agents.storage.providers.memory", "InMemoryStorageProvider"));
    m.set("ObjectStorageProvider",
          rt::import_from("vesk_agents.storage.providers.object_storage", "ObjectStorageProvider"));
    m.set("__all__", py::list(py::make_tuple("BaseObjectStorageClient", "MinioConfig", "MinioObjectStorage",
                                             "BaseStorageProvider", "StorageError", "InMemoryStorageProvider",
                                             "ObjectStorageProvider", "StorageConfig", "StorageType",
                                             "StorageProviderFactory")));
}

}  // namespace

RT_PACKAGE("vesk_agents.storage", body);
