// The sections of vesk_agents.utils.metadata_helper that live in their own
// files, and the one dictionary shape the builders share.
#pragma once

#include "runtime/runtime.hpp"

namespace vesk_agents::metadata_helper {

// The tool-step display texts and DELEGATE_PREFIX (module constants).
void define_tool_step_texts(rt::Scope& m);
// MetadataTimeTracker.
void define_time_tracker(rt::Scope& m);
// create_tool_processing_metadata and the functions behind it.
void define_tool_step_functions(rt::Scope& m);

// Lays `over` onto `target` in place, as `{**target, **over}` does: an
// existing key keeps its position and its key object and takes the new
// value, other keys follow in `over`'s order. Any mapping is accepted; a
// value that is not one raises the interpreter's own TypeError.
inline void lay_over(py::dict& target, py::handle over) {
    if (PyDict_Update(target.ptr(), over.ptr()) == 0) return;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(over.ptr())->tp_name);
    }
    throw py::error_already_set();
}

inline bool is_dict(py::handle value) { return PyDict_Check(value.ptr()); }

}  // namespace vesk_agents::metadata_helper
