// The package of the A2A side of agents: the artifact vocabulary of its
// types module, re-exported, and the server executors in `server`.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.set("__doc__", py::str("This module contains the A2A implementation."));
    py::list all;
    for (const char* name : {"ArtifactType", "MimeType", "get_mime_type_from_filename", "get_extension_from_mime_type"}) {
        m.set(name, rt::import_from("vesk_agents.a2a.types", name));
        all.append(py::str(name));
    }
    m.set("__all__", all);
}

}  // namespace

RT_PACKAGE("vesk_agents.a2a", body);
