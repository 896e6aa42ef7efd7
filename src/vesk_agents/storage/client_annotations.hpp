// The annotation types of the object-storage client's operations, which the
// abstract client (vesk_agents.storage.base) and the MinIO client declare
// alike.
#pragma once

#include "runtime/runtime.hpp"

namespace vesk_agents::storage {

struct ClientAnnotations {
    py::object typing = rt::import("typing");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bytes_t = rt::type(PyBytes_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::handle int_t = rt::type(PyLong_Type);
    py::object optional_str = typing.attr("Optional")[str_t];
    // Object metadata and response headers: Optional[Dict[str, str]].
    py::object optional_headers = typing.attr("Optional")[typing.attr("Dict")[py::make_tuple(str_t, str_t)]];
    // What an upload takes: Union[bytes, BinaryIO].
    py::object data_t = typing.attr("Union")[py::make_tuple(bytes_t, typing.attr("BinaryIO"))];
};

}  // namespace vesk_agents::storage
