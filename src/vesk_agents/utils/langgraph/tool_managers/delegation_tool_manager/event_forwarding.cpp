// DelegationToolManager: republishing a sub-agent's tool calls and tool
// results as events of the parent's stream. A forwarded tool call links to the
// parent's tool-call step of the delegation; a forwarded tool result links to
// the forwarded call that asked for it (by its call id), else to the
// sub-agent's latest forwarded tool call. Other events are not forwarded.
//
// The call ids matter where one stream carries the events of two streams of
// the same sub-agent at once: a parent whose two delegations to one agent run
// side by side, seen from the grandparent's stream. There the agent's latest
// call is as often the sibling's as its own.
//
// What goes wrong here (a tool_info or metadata that is not a dictionary, a
// writer that raises) is not caught: it ends the delegation through the
// delegation tool's error path.
#include "groups.hpp"
#include "vesk_agents/agent/base_langgraph_agent/stream_steps.hpp"

namespace vesk_agents::utils::langgraph::tool_managers::delegation_tool_manager {

namespace {

using rt::Args;
using rt::Param;

py::object forward_sub_agent_chunk(Args& a) {
    py::object self = a[0], chunk = a[1], writer = a[2];
    py::object event_type = self.attr("_extract_event_type")(chunk);
    py::object types = a.global("A2AStreamEventType");
    if (equals(event_type, types.attr("TOOL_CALL"))) {
        self.attr("_forward_tool_call_event")(chunk, writer);
    } else if (equals(event_type, types.attr("TOOL_RESULT"))) {
        self.attr("_forward_tool_result_event")(chunk, writer);
    }
    return py::none();
}

// A member passes as it is; a member's value string becomes the member.
py::object extract_event_type(Args& a) {
    py::object event_type = get(a[1], "event_type");
    py::object types = a.global("A2AStreamEventType");
    if (rt::isinstance(event_type, types)) return event_type;
    if (!PyUnicode_Check(event_type.ptr())) return py::none();
    try {
        return types(event_type);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

// The chunk's own metadata dictionary when it has entries (changed in place,
// so the chunk sees the links too), else a new one.
py::object chunk_metadata(py::handle chunk) {
    py::object metadata = get(chunk, "metadata");
    return rt::truthy(metadata) ? metadata : py::dict();
}

py::dict forwarded_event(const Args& a, const char* type, py::handle content, py::handle metadata,
                         py::handle tool_info, py::handle chunk) {
    py::object references_key = a.global("MetadataFieldKeys").attr("REFERENCES");
    return make_dict({
        {rt::name("event_type"), a.global("A2AStreamEventType").attr(type)},
        {rt::name("content"), content},
        {rt::name("metadata"), metadata},
        {rt::name("tool_info"), tool_info},
        {rt::name("is_final"), py::bool_(false)},
        {rt::name("artifacts"), get(chunk, "artifacts")},
        {references_key, get(chunk, references_key)},
    });
}

py::object forward_tool_call_event(Args& a) {
    py::object self = a[0], chunk = a[1], writer = a[2];
    py::object tool_info = get(chunk, "tool_info", py::dict());
    py::object content = self.attr("_create_tool_call_message")(tool_info);
    py::object metadata = self.attr("_prepare_tool_call_metadata")(chunk, tool_info);
    writer(forwarded_event(a, "TOOL_CALL", content, metadata, tool_info, chunk));
    return py::none();
}

py::object prepare_tool_call_metadata(Args& a) {
    py::object self = a[0], chunk = a[1], tool_info = a[2];
    py::object metadata = chunk_metadata(chunk);
    self.attr("_ensure_step_id_in_metadata")(metadata, tool_info);
    py::object agent_name = get(metadata, "agent_name");
    if (rt::truthy(agent_name)) {
        self.attr("_setup_agent_linkage")(metadata, agent_name, tool_info);
    } else {
        self.attr("_handle_missing_agent_name")(metadata);
    }
    return metadata;
}

// A present step id is kept, None included: the sub-agent's stream gives its
// events their own ids, the delegation scheme only fills in missing ones.
py::object ensure_step_id_in_metadata(Args& a) {
    py::object self = a[0], metadata = a[1], tool_info = a[2];
    if (contains(metadata, "step_id")) return py::none();
    py::object agent_name = get(metadata, "agent_name");
    py::object name = rt::truthy(agent_name) ? agent_name : py::str("anon_agent");
    py::object step_id = self.attr("_generate_delegation_step_id")(
        a.global("A2AStreamEventType").attr("TOOL_CALL"), name, tool_info);
    set_item(metadata, "step_id", step_id);
    return py::none();
}

// The key of a forwarded call in the record of call steps: the agent's name
// and the call id as a string.
py::tuple call_key(py::handle agent_name, py::handle call_id) {
    return py::make_tuple(agent_name, str_of(call_id));
}

// Records the step of each call id the forwarded call carries. The record is
// copied before it changes, never changed in place: contexts copied from one
// another (two delegations started by one tools node) then each keep their own.
void record_call_steps(const Args& a, py::handle agent_name, py::handle tool_info, py::handle step_id) {
    if (!rt::truthy(tool_info)) return;
    py::object calls = get(tool_info, "tool_calls");
    if (!rt::truthy(calls)) return;
    py::object cvar = a.global("_DELEGATION_SUB_CALL_STEPS_CVAR");
    py::object held = cvar.attr("get")();
    PyObject* copied = rt::truthy(held) ? PyDict_Copy(held.ptr()) : PyDict_New();
    if (!copied) throw py::error_already_set();
    py::dict steps = py::reinterpret_steal<py::dict>(copied);
    for (py::handle call : calls) {
        py::object call_id = get(call, "id");
        if (!call_id.is_none()) set_item(steps, call_key(agent_name, call_id), step_id);
    }
    cvar.attr("set")(steps);
}

// The call's previous steps become exactly its parent (or none), and the call
// is recorded as the agent's latest and under its call ids, for the results
// that follow it.
py::object setup_agent_linkage(Args& a) {
    py::object self = a[0], metadata = a[1], agent_name = a[2], tool_info = a[3];
    py::object parent = self.attr("_get_parent_step_id")(tool_info);
    py::list previous;
    if (rt::truthy(parent)) previous.append(parent);
    set_item(metadata, "previous_step_ids", previous);
    py::object cvar = a.global("_DELEGATION_SUB_START_STEP_CVAR");
    py::object start_map = cvar.attr("get")();
    if (!rt::truthy(start_map)) start_map = py::dict();
    py::object step_id = get(metadata, "step_id");
    set_item(start_map, agent_name, step_id);
    cvar.attr("set")(start_map);
    record_call_steps(a, agent_name, tool_info, step_id);
    return py::none();
}

py::object get_parent_step_id(Args& a) {
    py::object self = a[0], tool_info = a[1];
    py::object value = a.global("_DELEGATION_PARENT_STEP_ID_CVAR").attr("get")();
    if (!rt::truthy(value) && rt::truthy(self.attr("_can_lookup_parent_step")())) {
        value = self.attr("_lookup_parent_step_from_agent")(tool_info);
    }
    return value;
}

py::object can_lookup_parent_step(Args& a) {
    py::object parent = a[0].attr("parent_agent");
    return py::bool_(!parent.is_none() && has_attr(parent, rt::name("_tool_parent_map_by_thread")));
}

// The fallback when the tool call's configuration named no parent step: the
// parent's own map of tool-call ids to the step ids of its tool-call events,
// for the thread in effect, looked up by the forwarded event's top-level
// "id". A sub-agent's tool-call events carry their ids inside "tool_calls"
// only (those are the sub-agent's call ids, never the parent's), so the
// lookup links only events that name a call of the parent.
py::object lookup_parent_step_from_agent(Args& a) {
    py::object self = a[0], tool_info = a[1];
    try {
        py::object thread_id = a.global("bla").attr("_THREAD_ID_CVAR").attr("get")();
        if (!rt::truthy(thread_id)) return py::none();
        if (!rt::truthy(tool_info) || !contains(tool_info, "id")) return py::none();
        // The parent's own stream's map, also while another stream of the
        // parent runs on the thread.
        py::object by_thread = vesk_agents::agent::base_langgraph_agent::stream_steps::steps_by_thread(
            a.global("bla").attr("_STREAM_STEPS_CVAR"), self.attr("parent_agent"), thread_id,
            "_tool_parent_map_by_thread");
        py::object parents = get(by_thread, thread_id);
        if (!rt::truthy(parents)) return py::none();
        return get(parents, str_of(get(tool_info, "id")));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        a.global("logger").attr("debug")(
            py::str("Failed to look up parent step ID from parent agent: {}").format(e.value()));
        return py::none();
    }
}

py::object handle_missing_agent_name(Args& a) {
    py::object metadata = a[1];
    a.global("logger").attr("warning")(py::str("Delegation tool call missing 'agent_name'; skipping linkage"));
    set_item(metadata, "previous_step_ids", py::list());
    set_item(metadata, "agent_name_missing", py::bool_(true));
    return py::none();
}

// The step of the forwarded call a result answers: the one recorded under its
// call id, else the agent's latest (None when there is neither).
py::object answered_call_step(const Args& a, py::handle agent_name, py::handle tool_info) {
    py::object call_id = rt::truthy(tool_info) ? get(tool_info, "id") : py::none();
    if (!call_id.is_none()) {
        py::object steps = a.global("_DELEGATION_SUB_CALL_STEPS_CVAR").attr("get")();
        if (rt::truthy(steps)) {
            py::tuple key = call_key(agent_name, call_id);
            if (contains(steps, key)) return steps[key];
        }
    }
    py::object start_map = a.global("_DELEGATION_SUB_START_STEP_CVAR").attr("get")();
    if (!rt::truthy(start_map)) return py::none();
    return get(start_map, agent_name);
}

// A result keeps the step id it came with; it links to the forwarded call of
// its agent that carried its call id, else to its agent's latest forwarded
// call, and only reads the records of those calls.
py::object forward_tool_result_event(Args& a) {
    py::object chunk = a[1], writer = a[2];
    py::object tool_info = get(chunk, "tool_info", py::dict());
    py::object tool_name = get(tool_info, "name", py::str("unknown_tool"));
    py::object metadata = chunk_metadata(chunk);
    py::object agent_name = get(metadata, "agent_name");
    if (!rt::truthy(agent_name)) {
        a.global("logger").attr("warning")(
            py::str("Delegation tool result missing 'agent_name'; skipping linkage"));
        set_item(metadata, "previous_step_ids", py::list());
        set_item(metadata, "agent_name_missing", py::bool_(true));
    } else {
        py::object start = answered_call_step(a, agent_name, tool_info);
        py::list previous;
        if (rt::truthy(start)) previous.append(start);
        set_item(metadata, "previous_step_ids", previous);
    }
    py::object content = py::str("Processing with tools: ") + tool_name;
    writer(forwarded_event(a, "TOOL_RESULT", content, metadata, tool_info, chunk));
    return py::none();
}

py::object create_tool_call_message(Args& a) {
    py::object tool_info = a[1];
    py::list names;
    for (py::handle call : get(tool_info, "tool_calls", py::list())) {
        names.append(get(call, "name", py::str("unknown")));
    }
    return py::str("Processing with tools: ") + py::str(", ").attr("join")(names);
}

}  // namespace

void define_forwarding_entry(rt::ClassBuilder& c) {
    Types t = types(c.globals());
    c.def("_forward_sub_agent_chunk", {Param("self"), Param("chunk").ann(t.dict), Param("writer").ann(t.StreamWriter)},
          forward_sub_agent_chunk,
          "Forward a sub-agent's tool-call or tool-result chunk to the parent's stream writer.\n\n"
          "Other chunks are not forwarded.\n\n"
          "Args:\n"
          "    chunk: One chunk of the sub-agent's stream.\n"
          "    writer: The parent's stream writer.",
          py::none());
    c.def("_extract_event_type", {Param("self"), Param("chunk").ann(t.dict)}, extract_event_type,
          "Get the event type of a chunk as an A2AStreamEventType member.\n\n"
          "Args:\n"
          "    chunk: One chunk of the sub-agent's stream.\n\n"
          "Returns:\n"
          "    The member, or None when the chunk names no known event type.",
          t.Optional[t.EventType]);
}

void define_event_forwarding(rt::ClassBuilder& c) {
    Types t = types(c.globals());
    py::object writer_t = t.StreamWriter;
    c.def("_forward_tool_call_event", {Param("self"), Param("chunk").ann(t.dict), Param("writer").ann(writer_t)},
          forward_tool_call_event,
          "Forward a sub-agent's tool-call event, linked to the parent's delegation step.", py::none());
    c.def("_prepare_tool_call_metadata", {Param("self"), Param("chunk").ann(t.dict), Param("tool_info").ann(t.dict)},
          prepare_tool_call_metadata,
          "Prepare the metadata of a forwarded tool call: its step id and its links.\n\n"
          "Args:\n"
          "    chunk: The sub-agent's tool-call chunk.\n"
          "    tool_info: The chunk's tool information.\n\n"
          "Returns:\n"
          "    The metadata of the forwarded event.",
          t.dict);
    c.def("_ensure_step_id_in_metadata",
          {Param("self"), Param("metadata").ann(t.dict), Param("tool_info").ann(t.dict)},
          ensure_step_id_in_metadata, "Give the metadata a delegation step id when it has none.", py::none());
    c.def("_setup_agent_linkage",
          {Param("self"), Param("metadata").ann(t.dict), Param("agent_name").ann(t.str),
           Param("tool_info").ann(t.dict)},
          setup_agent_linkage,
          "Link a forwarded tool call to the parent step and record it as the agent's latest call.\n\n"
          "The call is also recorded under each of its call ids, so that a result links to the call it answers.",
          py::none());
    c.def("_get_parent_step_id", {Param("self"), Param("tool_info").ann(t.dict)}, get_parent_step_id,
          "Get the parent step id of a forwarded tool call.\n\n"
          "Args:\n"
          "    tool_info: The tool information of the forwarded call.\n\n"
          "Returns:\n"
          "    The step id of the parent's tool-call event, or None.",
          t.Optional[t.str]);
    c.def("_can_lookup_parent_step", {Param("self")}, can_lookup_parent_step,
          "Tell whether the parent agent keeps a map of its tool-call steps.", t.bool_);
    c.def("_lookup_parent_step_from_agent", {Param("self"), Param("tool_info").ann(t.dict)},
          lookup_parent_step_from_agent,
          "Look up a parent step id in the parent agent's tool-call steps of the current thread.\n\n"
          "Args:\n"
          "    tool_info: The tool information of the forwarded event.\n\n"
          "Returns:\n"
          "    The parent's step id, or None.",
          t.Optional[t.str]);
    c.def("_handle_missing_agent_name", {Param("self"), Param("metadata").ann(t.dict)}, handle_missing_agent_name,
          "Mark tool-call metadata that lacks an agent name and leave it unlinked.", py::none());
    c.def("_forward_tool_result_event", {Param("self"), Param("chunk").ann(t.dict), Param("writer").ann(writer_t)},
          forward_tool_result_event,
          "Forward a sub-agent's tool-result event, linked to the forwarded tool call it answers.\n\n"
          "That is the agent's forwarded call that carried the result's call id, else the agent's latest\n"
          "forwarded tool call.",
          py::none());
    c.def("_create_tool_call_message", {Param("self"), Param("tool_info").ann(t.dict)}, create_tool_call_message,
          "Create the content of a forwarded tool call from its tool names.\n\n"
          "Args:\n"
          "    tool_info: The tool information of the call.\n\n"
          "Returns:\n"
          "    \"Processing with tools: \" followed by the tool names.",
          t.str);
}

}  // namespace vesk_agents::utils::langgraph::tool_managers::delegation_tool_manager
