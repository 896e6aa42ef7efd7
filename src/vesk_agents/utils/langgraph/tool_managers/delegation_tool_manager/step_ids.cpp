// DelegationToolManager: the delegation step ids, given to a forwarded event
// that arrives without one. An id is a short prefix of the tool names, the
// kind of step and a per-agent counter of at least three digits
// (tabl_call_001); when making it fails, "delegate_" and 8 random hexadecimal
// digits.
//
// Names are cut and lower-cased by Python's own str rules (characters, not
// bytes; Unicode case mapping).
#include "groups.hpp"

namespace vesk_agents::utils::langgraph::tool_managers::delegation_tool_manager {

namespace {

using rt::Args;
using rt::Param;

// format(counter, "03d")
py::str counter_text(py::handle counter) {
    // The width is a minimum, so 7 gives "007" and 1000 stays "1000". A counter that does not
    // accept this format spec raises here.
    PyObject* r = PyObject_Format(counter.ptr(), rt::name("03d").ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// Python slicing clamps, so a text shorter than end comes back whole and an empty one stays empty;
// no length check is needed before the call.
py::object slice_to(py::handle text, Py_ssize_t end) { return text[py::slice(0, end, 1)]; }

// "delegate_to_MathAgent" loses its first 12 characters, then "Agent", and becomes "math". A name
// without the delegation prefix keeps its case: "Table_search" gives "Tabl". "delegate_to_Agent"
// leaves nothing, so its prefix is empty and a call id made from it starts with "_call_".
py::object extract_delegation_tool_name_prefix(Args& a) {
    py::object tool_name = a[1];
    static constexpr Py_ssize_t kDelegatePrefixLength = 12;  // len("delegate_to_")
    if (rt::truthy(tool_name.attr("startswith")(rt::name("delegate_to_")))) {
        py::object rest = tool_name[py::slice(kDelegatePrefixLength, PY_SSIZE_T_MAX, 1)];
        // The suffix is tested before lower-casing because the test is case-sensitive. It matters
        // for short names: "HRAgent" gives "hr", where the uncut name would give "hrag".
        if (rt::truthy(rest.attr("endswith")(rt::name("Agent")))) rest = rest[py::slice(0, -5, 1)];
        // Lower-casing comes before the cut because case mapping can lengthen a text; in this
        // order the limit of 4 characters still holds.
        return slice_to(rest.attr("lower")(), 4);
    }
    return slice_to(tool_name, 4);
}

// The prefix is asked of self, so an override in a subclass shapes the ids too. An entry without a
// name counts as "unknown" and yields "unkn".
py::object entry_prefix(py::handle self, py::handle entry) {
    return self.attr("_extract_delegation_tool_name_prefix")(get(entry, "name", py::str("unknown")));
}

// Three shapes are possible. With counter 3, no tool calls give "delegate_call_003", one call to
// "delegate_to_MathAgent" gives "math_call_003", and several calls give one shared "_parent_003"
// id built from their joined prefixes.
py::object generate_delegation_tool_call_step_id(Args& a) {
    py::object self = a[0], tool_info = a[1], counter = a[2];
    // A None or empty tool_info is never searched; it takes the same path as an absent or empty
    // "tool_calls".
    py::object calls = rt::truthy(tool_info) ? get(tool_info, "tool_calls") : py::none();
    if (!rt::truthy(calls)) return py::str("delegate_call_") + counter_text(counter);
    if (py::len(calls) == 1) {
        return entry_prefix(self, calls[py::int_(0)]) + py::str("_call_") + counter_text(counter);
    }
    py::object joined = py::str("");
    // Every entry is read although only six characters survive, so an unreadable entry late in the
    // sequence still makes the whole id fail.
    for (py::handle entry : calls) joined = joined + entry_prefix(self, entry);
    // Prefixes "math" and "tabl" join to "mathtabl" and are cut to "mathta", so the second tool is
    // only partly visible and later ones may not show at all.
    return slice_to(joined, 6) + py::str("_parent_") + counter_text(counter);
}

// A result carries its tool name directly in tool_info, not under "tool_calls": the name
// "delegate_to_MathAgent" with counter 4 gives "math_done_004".
py::object generate_delegation_tool_result_step_id(Args& a) {
    py::object self = a[0], tool_info = a[1], counter = a[2];
    if (!rt::truthy(tool_info)) return py::str("delegate_done_") + counter_text(counter);
    return entry_prefix(self, tool_info) + py::str("_done_") + counter_text(counter);
}

// The counter of a name only grows within an execution context; a counter
// advanced before a later step fails stays advanced.
py::object generate_delegation_step_id(Args& a) {
    py::object self = a[0], event_type = a[1], agent_name = a[2], tool_info = a[3];
    try {
        py::object cvar = a.global("_DELEGATION_STEP_COUNTER_CVAR");
        py::object counters = cvar.attr("get")();
        // The first use in a context stores a fresh dictionary. Contexts copied from this one
        // afterwards hold the same dictionary object, so they continue its counters instead of
        // starting again.
        if (counters.is_none()) {
            counters = py::dict();
            cvar.attr("set")(counters);
        }
        // Starting from 0 and adding one before use makes an agent's first id end in 001.
        if (!contains(counters, agent_name)) set_item(counters, agent_name, py::int_(0));
        set_item(counters, agent_name, py::object(counters[agent_name]) + py::int_(1));
        cvar.attr("set")(counters);
        py::object counter = counters[agent_name];

        // The routines by event type form a table: an event type that cannot
        // be looked up (unhashable) makes the id fall back.
        if (PyObject_Hash(event_type.ptr()) == -1) throw py::error_already_set();
        py::object types = a.global("A2AStreamEventType");
        // Both tool routines are reached through self and run inside this try, so an error in an
        // override or from a malformed tool_info leads to the random id instead of reaching the
        // caller.
        if (equals(event_type, types.attr("TOOL_CALL"))) {
            return self.attr("_generate_delegation_tool_call_step_id")(tool_info, counter);
        }
        if (equals(event_type, types.attr("TOOL_RESULT"))) {
            return self.attr("_generate_delegation_tool_result_step_id")(tool_info, counter);
        }
        PyObject* found = nullptr;
        // A missing "value" attribute is no error here: the call returns 0 and leaves found null.
        // Only a failure while reading the attribute is negative. An enum member thus contributes
        // its value, anything else its text; "status" with counter 2 gives "delegate_status_002".
        if (_PyObject_LookupAttr(event_type.ptr(), rt::name("value").ptr(), &found) < 0) throw py::error_already_set();
        py::object value = found ? py::reinterpret_steal<py::object>(found) : py::object(str_of(event_type));
        return py::str("delegate_{}_{}").format(value, counter_text(counter));
    } catch (py::error_already_set& e) {
        // Errors that rt::is_exception does not accept go on to the caller; the others are dropped
        // and control falls through to the random id.
        if (!rt::is_exception(e)) throw;
    }
    // This runs outside the try, so a failure here does propagate. The id has no counter and says
    // nothing about the order of events.
    py::str hex = a.global("uuid").attr("uuid4")().attr("hex");
    return py::str("delegate_") + slice_to(hex, 8);
}

}  // namespace

void define_step_ids(rt::ClassBuilder& c) {
    // The position of a Param is the index at which the function reads it from Args, so the two
    // must change together. The registered names must also match the ones looked up on self above.
    Types t = types(c.globals());
    py::object tool_info_t = t.dict_str_any;
    c.def("_extract_delegation_tool_name_prefix", {Param("self"), Param("tool_name").ann(t.str)},
          extract_delegation_tool_name_prefix,
          "Get the short prefix of a tool name used in delegation step ids.\n\n"
          "For a delegation tool, the agent name after \"delegate_to_\" without a trailing \"Agent\",\n"
          "lower-cased; for any other tool, its name. At most 4 characters either way.\n\n"
          "Args:\n"
          "    tool_name: The tool name.\n\n"
          "Returns:\n"
          "    The prefix.",
          t.str);
    c.def("_generate_delegation_tool_call_step_id",
          {Param("self"), Param("tool_info").ann(tool_info_t), Param("counter").ann(t.int_)},
          generate_delegation_tool_call_step_id,
          "Generate the step id of a delegated tool call.\n\n"
          "Args:\n"
          "    tool_info: The tool information of the call.\n"
          "    counter: The agent's step counter.\n\n"
          "Returns:\n"
          "    The step id.",
          t.str);
    c.def("_generate_delegation_tool_result_step_id",
          {Param("self"), Param("tool_info").ann(tool_info_t), Param("counter").ann(t.int_)},
          generate_delegation_tool_result_step_id,
          "Generate the step id of a delegated tool result.\n\n"
          "Args:\n"
          "    tool_info: The tool information of the result.\n"
          "    counter: The agent's step counter.\n\n"
          "Returns:\n"
          "    The step id.",
          t.str);
    // Without tool_info, a first tool call gets "delegate_call_001" and a first tool result
    // "delegate_done_001".
    c.def("_generate_delegation_step_id",
          {Param("self"), Param("event_type").ann(t.EventType), Param("agent_name").ann(t.str),
           Param("tool_info", py::none()).ann(t.Optional[tool_info_t])},
          generate_delegation_step_id,
          "Generate a delegation step id for an event of an agent.\n\n"
          "Args:\n"
          "    event_type: The event type.\n"
          "    agent_name: The name of the agent whose counter advances.\n"
          "    tool_info: The tool information of the event.\n\n"
          "Returns:\n"
          "    The step id.",
          t.str);
}

}  // namespace vesk_agents::utils::langgraph::tool_managers::delegation_tool_manager
