// Finding a stream's step records (see stream_steps.hpp).
#include "vesk_agents/agent/base_langgraph_agent/stream_steps.hpp"

namespace vesk_agents::agent::base_langgraph_agent::stream_steps {

namespace {

// Walks outward through kOuter from the current context's record to the first running match, then
// picks the dictionaries holding that stream's entries: the record's own or the agent's.
py::object slot(py::handle record, Slot s) {
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(record.ptr(), s));
}

// `slot` reads without a bounds check, so this must hold first; None fails it, which ends the
// outward walk.
bool is_record(py::handle value) { return PyList_CheckExact(value.ptr()) && PyList_GET_SIZE(value.ptr()) == kSlots; }

}  // namespace

py::object find_stream(py::handle steps_var, py::handle agent, py::handle thread_id) {
    py::object record = rt::context_value(steps_var);
    for (; is_record(record); record = slot(record, kOuter)) {
        // An inherited context can still hold a record after its stream ended; the enclosing ones
        // may still run.
        if (rt::truthy(slot(record, kTakenDown))) continue;
        if (agent && slot(record, kAgent).ptr() != agent.ptr()) continue;
        int same_thread = PyObject_RichCompareBool(slot(record, kThread).ptr(), thread_id.ptr(), Py_EQ);
        if (same_thread < 0) throw py::error_already_set();
        if (same_thread) return record;
    }
    return py::none();
}

py::object steps_by_thread(py::handle steps_var, py::handle agent, py::handle thread_id, const char* name) {
    py::object record = find_stream(steps_var, agent, thread_id);
    if (!record.is_none()) {
        py::object own = slot(record, kOwnRecords);
        // A later stream now fills the agent's dictionaries, so reading those would mix the two
        // streams' steps.
        if (!own.is_none()) return own[rt::name(name)];
    }
    return agent.attr(rt::name(name));
}

}  // namespace vesk_agents::agent::base_langgraph_agent::stream_steps
