// Object-storage clients.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.from_import("vesk_agents.storage.clients.minio_client", {"MinioConfig", "MinioObjectStorage"});
    // Repeats the names imported above; keep the two lists equal.
    m.set_all({"MinioConfig", "MinioObjectStorage"});
}

}  // namespace

RT_PACKAGE("vesk_agents.storage.clients", body);
