// The storage layer's public names: object-storage clients, storage
// providers, their settings and the provider factory.
#include "runtime/runtime.hpp"

namespace {

// Importing the package runs each module named here. That includes the MinIO client module, which
// itself defers loading the minio library until it is needed.
void body(rt::Scope& m) {
    m.from_import("vesk_agents.storage.base", {"BaseObjectStorageClient"});
    m.from_import("vesk_agents.storage.clients.minio_client", {"MinioConfig", "MinioObjectStorage"});
    m.from_import("vesk_agents.storage.config", {"StorageConfig", "StorageProviderFactory", "StorageType"});
    m.from_import("vesk_agents.storage.providers.base", {"BaseStorageProvider", "StorageError"});
    m.from_import("vesk_agents.storage.providers.memory", {"InMemoryStorageProvider"});
    m.from_import("vesk_agents.storage.providers.object_storage", {"ObjectStorageProvider"});
    // The ten names are exactly those imported above; a name added to or dropped from one list has
    // to change in the other.
    m.set_all({"BaseObjectStorageClient", "MinioConfig", "MinioObjectStorage", "BaseStorageProvider", "StorageError",
               "InMemoryStorageProvider", "ObjectStorageProvider", "StorageConfig", "StorageType",
               "StorageProviderFactory"});
}

}  // namespace

RT_PACKAGE("vesk_agents.storage", body);
