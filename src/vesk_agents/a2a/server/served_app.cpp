// The A2A application an agent's to_a2a serves: the SDK's Starlette
// application and request handler with JSON-RPC 2.0 answers, non-blocking
// sends, final cancels and clean-up of abandoned requests. Loaded on the
// first to_a2a call, so importing the agent package does not load the SDK's
// server applications.
#include "served_app/groups.hpp"

namespace {

namespace parts = vesk_agents::a2a::server::served_app;

// The parts read these names through a.global when their code runs, so a name dropped here fails
// only once a call needs it, not when the module loads.
void body(rt::Scope& m) {
    m.set("asyncio", rt::import("asyncio"));
    m.set("json", rt::import("json"));
    m.set("functools", rt::import("functools"));
    m.set("uuid", rt::import("uuid"));
    // _create_response tests a result against this type to tell a stream from a single reply.
    m.from_import("collections.abc", {"AsyncGenerator"});
    m.from_import("sse_starlette.sse", {"EventSourceResponse"});
    // The name datetime is bound to the class, not to the module of the same name.
    m.set("datetime", rt::import_from("datetime", "datetime"));
    m.set("timezone", rt::import_from("datetime", "timezone"));
    m.from_import("pydantic", {"ValidationError"});
    m.from_import("starlette.exceptions", {"HTTPException"});
    m.from_import("starlette.responses", {"JSONResponse", "Response"});
    m.from_import("a2a.server.apps", {"A2AStarletteApplication"});
    m.from_import("a2a.server.agent_execution", {"RequestContext"});
    m.from_import("a2a.server.events", {"EventConsumer", "EventQueue"});
    m.from_import("a2a.server.request_handlers", {"DefaultRequestHandler"});
    // is_terminal tests states against this set, so the parts and the SDK's own handler agree on
    // which states are final.
    m.from_import("a2a.server.request_handlers.default_request_handler", {"TERMINAL_TASK_STATES"});
    m.from_import("a2a.server.tasks", {"InMemoryTaskStore", "ResultAggregator", "TaskManager"});
    m.from_import("a2a.utils", {"new_agent_text_message"});
    m.from_import("a2a.utils.errors", {"MethodNotImplementedError", "ServerError"});
    // The request classes must cover the method table, which looks each of them up by name when an
    // application is constructed; a missing one would fail there, before any request.
    m.from_import("a2a.types",
                  {"A2AError", "A2ARequest", "CancelTaskRequest", "ContentTypeNotSupportedError",
                   "DeleteTaskPushNotificationConfigRequest", "GetTaskPushNotificationConfigRequest",
                   "GetTaskRequest", "InternalError", "InvalidParamsError", "InvalidRequestError", "JSONParseError", "JSONRPCErrorResponse",
                   "ListTaskPushNotificationConfigRequest", "Message", "MethodNotFoundError",
                   "PushNotificationNotSupportedError", "SendMessageRequest",
                   "SendStreamingMessageRequest", "SetTaskPushNotificationConfigRequest", "Task",
                   "TaskArtifactUpdateEvent", "TaskNotCancelableError", "TaskNotFoundError", "TaskResubscriptionRequest", "TaskState",
                   "TaskStatus", "TaskStatusUpdateEvent", "UnsupportedOperationError"});
    py::object LoggerManager = rt::import_from("vesk_agents.utils.logger_manager", "LoggerManager");
    // Every part that logs through this global does so under this module's name.
    m.set("logger", LoggerManager().attr("get_logger")(m.module_name()));

    // Both definitions come after the imports: define_application, for one, fetches its SDK base
    // class from the module at once, not at the first request.
    parts::define_request_handler(m);
    parts::define_application(m);
}

}  // namespace

RT_MODULE("vesk_agents.a2a.server.served_app", body);
