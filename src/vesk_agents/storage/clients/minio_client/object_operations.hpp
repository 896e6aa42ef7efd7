// The object operations of MinioObjectStorage (upload, read, delete,
// existence test, listing, presigned URLs), defined into the class body that
// minio_client.cpp builds.
#pragma once

#include "runtime/runtime.hpp"

namespace vesk_agents::storage::minio_client {

void define_object_operations(rt::ClassBuilder& c);

}  // namespace vesk_agents::storage::minio_client
