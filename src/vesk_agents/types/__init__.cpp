// Shared types of the package: the A2A stream's event types, the chat message
// of the memory backends and the structural protocol of an agent.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// A class that inherits from the protocol without overriding `run` gets None from it, although the
// annotation promises a dict.
py::object do_nothing(Args&) { return py::none(); }

// The arguments are taken by value because a coroutine can resume after its caller has returned. A
// reference could dangle by then, while a value parameter lives in the coroutine's own frame.
rt::Coro do_nothing_async(Args) { co_return py::none(); }

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Shared types of vesk_agents."));
    py::object typing = rt::import("typing");
    py::object Any = typing.attr("Any");
    m.set("Any", Any);
    m.from_import("vesk_agents.types.a2a_events",
                  {"A2AEvent", "A2AStreamEventType", "ToolCallInfo", "ToolResultInfo"});
    m.from_import("pydantic", {"BaseModel"});
    py::object BaseModel = m.get("BaseModel");
    py::object Protocol = typing.attr("Protocol");
    m.set("Protocol", Protocol);
    m.set("runtime_checkable", py::object(typing.attr("runtime_checkable")));

    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];

    // Both fields are required: pydantic raises a validation error when one is missing or is not a
    // string. The role is not limited to a set of values.
    rt::ClassBuilder cm = m.cls("ChatMessage", py::make_tuple(BaseModel), py::dict(),
                                "One message of a conversation.");
    cm.annotate("role", str_t);
    cm.annotate("content", str_t);
    cm.finish();

    rt::ClassBuilder ap = m.cls("AgentProtocol", py::make_tuple(Protocol), py::dict(),
                                "Defines the expected interface for an agent.");
    ap.annotate("id", str_t);
    ap.annotate("name", str_t);
    ap.annotate("description", str_t);
    ap.def("run", {Param("self"), Param("query").ann(str_t), rt::starstar("kwargs").ann(Any)}, do_nothing,
           "Synchronous execution method.", dict_str_any);
    ap.def("arun", {Param("self"), Param("query").ann(str_t), rt::starstar("kwargs").ann(Any)}, do_nothing_async,
           "Asynchronous execution method.", dict_str_any);
    py::object protocol = ap.finish();
    // The decorator needs the finished class, hence the rebinding after finish. It enables
    // isinstance, which tests only that the members exist, not their types or signatures. Because
    // the protocol also has data members, issubclass on it raises TypeError.
    m.set("AgentProtocol", typing.attr("runtime_checkable")(protocol));

    // A star import takes only these names; helpers bound above, such as BaseModel and Protocol,
    // stay out of it.
    m.set_all({"A2AEvent", "A2AStreamEventType", "ToolCallInfo", "ToolResultInfo", "AgentProtocol", "ChatMessage"});
}

}  // namespace

RT_PACKAGE("vesk_agents.types", body);
