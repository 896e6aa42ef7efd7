// The client side of the A2A protocol: agents, tools and programs call an
// agent that runs elsewhere through A2AConnector. Every call sends one
// message request: a streamed one to an agent whose card says it streams,
// whose task updates are read as they arrive, else a blocking one whose task
// is read again until it ends. Each useful update becomes a result dictionary.
//
// The class's operation groups live in a2a_connector/, one file each.
#include "a2a_connector/groups.hpp"

namespace {

namespace group = vesk_agents::utils::a2a_connector;

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Connector that sends messages to remote agents over the A2A protocol."));

    // What the operations use, as module globals looked up at call time.
    m.set("asyncio", rt::import("asyncio"));
    rt::import("concurrent.futures");
    m.set("concurrent", rt::import("concurrent"));
    m.set("hashlib", rt::import("hashlib"));
    m.set("uuid", rt::import("uuid"));
    m.from_import("datetime", {"datetime", "timezone"});
    m.from_import("enum", {"Enum"});
    m.set("httpx", rt::import("httpx"));
    m.from_import("a2a.client", {"A2AClient", "A2AClientHTTPError"});
    m.from_import("a2a.types",
                {"AgentCard", "DataPart", "GetTaskRequest", "JSONRPCErrorResponse", "Message", "MessageSendParams",
                 "Role", "SendMessageRequest", "SendStreamingMessageRequest", "SendStreamingMessageSuccessResponse",
                 "Task", "TaskArtifactUpdateEvent", "TaskQueryParams", "TaskState", "TaskStatus",
                 "TaskStatusUpdateEvent", "TextPart"});
    m.from_import("a2a.utils", {"get_text_parts"});
    m.from_import("pydantic", {"BaseModel"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    m.from_import("vesk_agents.utils.metadata_helper",
                {"MetadataFieldKeys", "MetadataTimeTracker", "Status", "create_metadata",
                 "create_status_update_metadata", "create_tool_processing_metadata"});

    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.module_name()));

    // ArtifactInfo: the record of one artifact in client results; its dump
    // always holds all eleven keys.
    py::object typing = rt::import("typing");
    py::object optional = typing.attr("Optional");
    py::object opt_str = optional[rt::type(PyUnicode_Type)];
    py::object opt_int = optional[rt::type(PyLong_Type)];
    py::handle bool_t = rt::type(PyBool_Type);
    rt::ClassBuilder info = m.cls("ArtifactInfo", py::make_tuple(m.get("BaseModel")), py::dict(),
                                  "Information about one artifact of a remote agent's reply.");
    info.field("artifact_id", opt_str, py::none());
    info.field("name", opt_str, py::none());
    info.field("content_type", opt_str, py::none());
    info.field("mime_type", opt_str, py::none());
    info.field("file_name", opt_str, py::none());
    info.field("has_file_data", bool_t, py::bool_(false));
    info.field("has_file_uri", bool_t, py::bool_(false));
    info.field("file_data", opt_str, py::none());
    info.field("file_uri", opt_str, py::none());
    info.field("description", opt_str, py::none());
    info.field("parts", opt_int, py::none());
    info.finish();

    rt::ClassBuilder c = m.cls("A2AConnector", py::tuple(), py::dict(),
                               "Sends messages to remote agents over A2A and turns their task, status, message "
                               "and artifact updates into result dictionaries.");
    // A final time whose magnitude is below this counts as missing.
    c.set("FLOAT_EPSILON", py::float_(1e-10));
    group::define_transport(c);
    group::define_dispatch(c);
    group::define_status_conversion(c);
    group::define_artifact_conversion(c);
    group::define_entry_points(c);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.utils.a2a_connector", body);
