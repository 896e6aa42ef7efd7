// ArtifactHandler, the class of vesk_agents.utils.artifact_helpers, in its
// own file.
#pragma once

#include "runtime/runtime.hpp"

namespace vesk_agents::artifact_helpers {

// Defines ArtifactHandler in the module scope `m`.
void define_artifact_handler(rt::Scope& m);

// f"{value}"
inline py::str text_form(py::handle value) {
    PyObject* s = PyObject_Format(value.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

}  // namespace vesk_agents::artifact_helpers
