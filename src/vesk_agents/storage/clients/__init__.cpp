// Object-storage clients.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.set("MinioConfig", rt::import_from("vesk_agents.storage.clients.minio_client", "MinioConfig"));
    m.set("MinioObjectStorage", rt::import_from("vesk_agents.storage.clients.minio_client", "MinioObjectStorage"));
    m.set("__all__", py::list(py::make_tuple("MinioConfig", "MinioObjectStorage")));
}

}  // namespace

RT_PACKAGE("vesk_agents.storage.clients", body);
