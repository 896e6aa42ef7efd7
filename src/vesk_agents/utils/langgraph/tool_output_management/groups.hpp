// The parts of vesk_agents.utils.langgraph.tool_output_management, each in its
// own file, called by tool_output_management.cpp in the module's definition
// order, and the small Python-semantics helpers they share.
//
// Methods reach each other through attribute lookup on self, so that a
// subclass or a test double that replaces one is the one called; module
// globals (the clock, the logger, the constants) are looked up at call time.
#pragma once

#include <initializer_list>
#include <utility>

#include "runtime/runtime.hpp"

namespace vesk_agents::utils::langgraph::tool_output_management {

// ToolReferenceError.
void define_reference_error(rt::Scope& m);
// ToolOutputConfig, ToolOutput and StoreOutputParams (data classes).
void define_records(rt::Scope& m);
// ToolOutputManager: __init__, _get_storage_key, _is_external_storage,
// store_output, get_output, has_outputs.
void define_store(rt::ClassBuilder& c);
// ToolOutputManager: generate_summary, _generate_json_summary and the
// argument previews.
void define_summary(rt::ClassBuilder& c);
// ToolOutputManager: _cleanup_single_output, _cleanup_expired, _evict_oldest.
void define_upkeep(rt::ClassBuilder& c);
// ToolOutputManager: _calculate_size.
void define_size(rt::ClassBuilder& c);
// ToolOutputManager: clear_all, get_storage_stats.
void define_clearing(rt::ClassBuilder& c);
// ToolReferenceResolver.
void define_resolver(rt::Scope& m);

// The provider key of one stored output: the thread id's text, ":", the call
// id's text. A thread id is chosen by the caller (an A2A client picks the task
// id), so "%" and ":" in it are written as "%25" and "%3A": no two (thread id,
// call id) pairs share a key, and the usual ids (no "%", no ":") keep the plain
// "<thread>:<call>" form.
py::str storage_key(py::handle thread_id, py::handle call_id);

// format(value, ""), the text an f-string writes for a value.
py::str fmt(py::handle value);

// One piece of a message: a literal, or a value written as an f-string
// would, when the message is made.
struct Piece {
    const char* literal = nullptr;
    py::object value;
    Piece(const char* text) : literal(text) {}                                  // NOLINT: implicit on purpose
    Piece(py::handle v) : value(py::reinterpret_borrow<py::object>(v)) {}      // NOLINT
    template <class Policy>
    Piece(const py::detail::accessor<Policy>& v) : value(py::object(v)) {}     // NOLINT
};
// The pieces joined, as one f-string.
py::str concat(std::initializer_list<Piece> pieces);

// Holds a Python lock (threading.RLock) for the scope, like `with lock:`;
// released on every exit, also while an error propagates.
class LockHold {
  public:
    explicit LockHold(py::object lock);
    ~LockHold();
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

  private:
    py::object lock_;
};

// getattr(obj, name) with an interned name (the interpreter's attribute
// caches key on the name object, which a fresh str never matches).
inline py::object attr(py::handle obj, const char* attr_name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), rt::name(attr_name).ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// One message to the module logger (looked up at call time) at a level
// ("debug", "info", "warning", "error"); the text is made only when the
// logger would handle the level.
void log(const rt::Args& a, const char* level, std::initializer_list<Piece> pieces);

}  // namespace vesk_agents::utils::langgraph::tool_output_management
