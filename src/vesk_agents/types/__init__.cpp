// Shared types of the package: the A2A stream's event types, the chat message
// of the memory backends and the structural protocol of an agent.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

py::handle builtin(PyTypeObject& t) { return reinterpret_cast<PyObject*>(&t); }

py::object do_nothing(Args&) { return py::none(); }

rt::Coro do_nothing_async(Args) { co_return py::none(); }

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Shared types of vesk_agents."));
    py::object typing = rt::import("typing");
    py::object Any = typing.attr("Any");
    m.set("Any", Any);
    for (const char* name : {"A2AEvent", "A2AStreamEventType", "ToolCallInfo", "ToolResultInfo"})
        m.set(name, rt::import_from("vesk_agents.types.a2a_events", name));
    py::object BaseModel = rt::import_from("pydantic", "BaseModel");
    py::object Protocol = typing.attr("Protocol");
    m.set("BaseModel", BaseModel);
    m.set("Protocol", Protocol);
    m.set("runtime_checkable", py::object(typing.attr("runtime_checkable")));

    py::handle str_t = builtin(PyUnicode_Type);
    py::object dict_str_any = builtin(PyDict_Type)[py::make_tuple(str_t, Any)];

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
    m.set("AgentProtocol", typing.attr("runtime_checkable")(protocol));

    py::list all;
    for (const char* name :
         {"A2AEvent", "A2AStreamEventType", "ToolCallInfo", "ToolResultInfo", "AgentProtocol", "ChatMessage"})
        all.append(py::str(name));
    m.set("__all__", all);
}

}  // namespace

RT_PACKAGE("vesk_agents.types", body);
