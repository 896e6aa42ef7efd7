// The typed event that an agent's A2A stream yields, and the tool information
// its tool-call and tool-result events carry.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Event types of the A2A stream of an agent."));
    py::object typing = rt::import("typing");
    py::object Any = typing.attr("Any");
    py::object Optional = typing.attr("Optional");
    m.set("Any", Any);
    m.set("Optional", Optional);
    m.from_import("typing_extensions", {"TypedDict"});
    m.from_import("enum", {"Enum"});
    py::object TypedDict = m.get("TypedDict");
    py::object Enum = m.get("Enum");

    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::handle float_t = rt::type(PyFloat_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object list_of_dicts = rt::type(PyList_Type)[dict_str_any];
    py::object list_any = rt::type(PyList_Type)[Any];

    // A plain Enum, not a string enum: members compare by identity and never
    // equal their texts; their `value` is what leaves the process.
    rt::ClassBuilder et = m.cls("A2AStreamEventType", py::make_tuple(Enum), py::dict(),
                                "Kinds of events in an agent's A2A stream.");
    // The enum machinery turns these entries into members when the class is created, in this
    // order, which is also the order of iteration. Each text must stay distinct, because a
    // repeated value would become an alias of the earlier member. A received text is converted
    // back by calling the class: A2AStreamEventType("tool_call") gives TOOL_CALL.
    et.set("STATUS_UPDATE", py::str("status_update"));
    et.set("CONTENT_CHUNK", py::str("content_chunk"));
    et.set("FINAL_RESPONSE", py::str("final_response"));
    et.set("TOOL_CALL", py::str("tool_call"));
    et.set("TOOL_RESULT", py::str("tool_result"));
    et.set("ERROR", py::str("error"));
    // The enum has to be finished first, since the annotation of A2AEvent below refers to the
    // class object itself.
    py::object event_type = et.finish();

    // A TypedDict is an ordinary dict at run time, so nothing here validates an event; the
    // declarations serve type checkers. Optional allows the value None but does not make the key
    // optional, so a producer should supply all the keys.
    rt::ClassBuilder ev = m.cls("A2AEvent", py::make_tuple(TypedDict), py::dict(),
                                "One event of an agent's A2A stream.");
    // The event holds the enum member, which json.dumps rejects, so its `value` has to be taken
    // before serialising.
    ev.annotate("event_type", event_type);
    ev.annotate("content", str_t);
    ev.annotate("metadata", dict_str_any);
    // Declared as a general dict rather than as one of the two types below, so a type checker does
    // not tie the shape of the tool information to the event type.
    ev.annotate("tool_info", Optional[dict_str_any]);
    ev.annotate("is_final", bool_t);
    ev.annotate("artifacts", Optional[list_of_dicts]);
    ev.annotate("references", Optional[list_any]);
    ev.annotate("step_usage", Optional[dict_str_any]);
    ev.annotate("total_usage", Optional[dict_str_any]);
    ev.annotate("thinking_and_activity_info", Optional[dict_str_any]);
    ev.finish();

    rt::ClassBuilder call = m.cls("ToolCallInfo", py::make_tuple(TypedDict), py::dict(),
                                  "Tool information of a TOOL_CALL event.");
    // A list, so one event can announce several calls together, whereas ToolResultInfo describes
    // the outcome of a single tool.
    call.annotate("tool_calls", list_of_dicts);
    call.annotate("status", str_t);
    call.finish();

    rt::ClassBuilder result = m.cls("ToolResultInfo", py::make_tuple(TypedDict), py::dict(),
                                    "Tool information of a TOOL_RESULT event.");
    result.annotate("name", str_t);
    result.annotate("args", dict_str_any);
    // Declared as text, so a tool's structured result has to be turned into a string before it
    // goes in here.
    result.annotate("output", str_t);
    result.annotate("execution_time", Optional[float_t]);
    result.finish();
}

}  // namespace

RT_MODULE("vesk_agents.types.a2a_events", body);
