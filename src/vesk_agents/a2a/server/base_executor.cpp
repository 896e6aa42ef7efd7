// The frame of every A2A server executor: the record of status-update
// settings and the abstract BaseA2AExecutor, which turns an agent's typed
// event stream into A2A task status updates and artifact updates and handles
// a client's cancel request. Its operation groups live in base_executor/.
#include "base_executor/groups.hpp"

namespace {

using namespace vesk_agents::a2a::server::base_executor;

// Runs top to bottom to fill the module's namespace, and the order matters: the class definitions
// at the end read Optional, Any, A2ASDKExecutor and ABC back with m.get, so those names must be
// set before them.
void body(rt::Scope& m) {
    py::object typing = rt::import("typing");
    for (const char* name : {"Any", "Optional", "Tuple", "Union"}) m.set(name, py::object(typing.attr(name)));
    m.set("ABC", rt::import_from("abc", "ABC"));
    m.set("asyncio", rt::import("asyncio"));
    m.set("base64", rt::import("base64"));
    m.set("time", rt::import("time"));
    m.set("uuid", rt::import("uuid"));
    m.set("datetime", rt::import_from("datetime", "datetime"));
    m.set("timezone", rt::import_from("datetime", "timezone"));

    // The SDK's AgentExecutor is stored under a different name, A2ASDKExecutor, and the base tuple
    // of BaseA2AExecutor looks it up by that name; change both together.
    m.set("A2ASDKExecutor", rt::import_from("a2a.server.agent_execution", "AgentExecutor"));
    m.set("RequestContext", rt::import_from("a2a.server.agent_execution", "RequestContext"));
    m.set("EventQueue", rt::import_from("a2a.server.events.event_queue", "EventQueue"));
    m.set("TaskUpdater", rt::import_from("a2a.server.tasks", "TaskUpdater"));
    for (const char* name : {"FilePart", "FileWithBytes", "Message", "Part", "Role", "TaskArtifactUpdateEvent",
                             "TaskState", "TaskStatus", "TaskStatusUpdateEvent", "TextPart"}) {
        m.set(name, rt::import_from("a2a.types", name));
    }
    for (const char* name : {"get_text_parts", "new_agent_text_message", "new_text_artifact"}) {
        m.set(name, rt::import_from("a2a.utils", name));
    }
    m.set("new_artifact", rt::import_from("a2a.utils.artifact", "new_artifact"));

    m.set("A2AEvent", rt::import_from("vesk_agents.types", "A2AEvent"));
    m.set("A2AStreamEventType", rt::import_from("vesk_agents.types", "A2AStreamEventType"));
    py::object LoggerManager = rt::import_from("vesk_agents.utils.logger_manager", "LoggerManager");
    m.set("LoggerManager", LoggerManager);
    m.set("serialize_references_for_metadata",
          rt::import_from("vesk_agents.utils.reference_helper", "serialize_references_for_metadata"));
    m.set("ArtifactHandler", rt::import_from("vesk_agents.utils.artifact_helpers", "ArtifactHandler"));
    m.set("MetadataFieldKeys", rt::import_from("vesk_agents.utils.metadata_helper", "MetadataFieldKeys"));

    // One LoggerManager instance is made here, while the body runs, and its logger is asked for by
    // this module's name, so the code that uses "logger" shares one object.
    m.set("logger", LoggerManager().attr("get_logger")(m.module_name()));

    // @dataclass class StatusUpdateParams
    py::object Optional = m.get("Optional");
    py::handle str_t = rt::type(PyUnicode_Type);
    // Every field has a default, so StatusUpdateParams() is valid and gives metadata None, final
    // False, task_id None and context_id None. The order of the fields is also the order of the
    // constructor's positional arguments, so inserting one in the middle shifts the later ones.
    rt::ClassBuilder p = m.cls("StatusUpdateParams", py::tuple(), py::dict(), "Parameters for status updates.");
    // The type is Optional[dict[str, Any]]. The default is None because dataclass rejects a plain
    // dict as a default with ValueError.
    p.field("metadata", Optional[rt::type(PyDict_Type)[py::make_tuple(str_t, m.get("Any"))]], py::none());
    p.field("final", rt::type(PyBool_Type), py::bool_(false));
    p.field("task_id", Optional[str_t], py::none());
    p.field("context_id", Optional[str_t], py::none());
    // dataclass reads the finished class's annotations, so it can only run after finish(). Called
    // without options, it compares instances by field values and leaves them mutable and
    // unhashable.
    m.set("StatusUpdateParams", rt::import_from("dataclasses", "dataclass")(p.finish()));

    // ABC stands last among the bases: placed before a base that itself derives from ABC, it would
    // leave Python no consistent method resolution order.
    rt::ClassBuilder c = m.cls("BaseA2AExecutor", py::make_tuple(m.get("A2ASDKExecutor"), m.get("ABC")), py::dict(),
                               "Base class of the A2A server executors.\n\n"
                               "Holds what concrete executors share: the request checks, the agent processing run as\n"
                               "a task kept per A2A task id, timed status updates, the translation of the agent's\n"
                               "event stream into task status and artifact updates, and cancellation. One executor\n"
                               "serves every task of an application, so its state is keyed by task id.");
    // The groups all add to the same builder, so each call has to come before c.finish().
    define_lifecycle(c);
    define_artifact_delivery(c);
    define_answer_sender(c);
    define_dispatch(c);
    define_event_artifacts(c);
    define_tool_handlers(c);
    define_answer_handlers(c);
    define_notice_handlers(c);
    define_execute_and_cancel(c);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.a2a.server.base_executor", body);
