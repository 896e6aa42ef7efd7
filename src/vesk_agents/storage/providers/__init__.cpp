// Key/value storage providers of tool outputs.
#include "runtime/runtime.hpp"

namespace {

// Gathers the contract, its error and both providers under the package name, so that callers need
// not know which module defines each of them.
void body(rt::Scope& m) {
    m.from_import("vesk_agents.storage.providers.base", {"BaseStorageProvider", "StorageError"});
    m.from_import("vesk_agents.storage.providers.memory", {"InMemoryStorageProvider"});
    m.from_import("vesk_agents.storage.providers.object_storage", {"ObjectStorageProvider"});
    m.set_all({"BaseStorageProvider", "StorageError", "InMemoryStorageProvider", "ObjectStorageProvider"});
}

}  // namespace

RT_PACKAGE("vesk_agents.storage.providers", body);
