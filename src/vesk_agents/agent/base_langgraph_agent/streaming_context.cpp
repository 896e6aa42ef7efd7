// BaseLangGraphAgent: the event filter of the typed event stream, and the
// module names the stream's operations read. (The per-stream record,
// _StreamingContext, is declared with the module.)
#include "event_stream_groups.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

namespace {

using rt::Args;
using rt::Param;

// Only a status update with blank content is held back; event types are
// compared with the members, so a type given as plain text always passes.
py::object should_yield_a2a_event(Args& a) {
    py::object event_data = a[1];
    py::object type = get_or_none(event_data, "event_type");
    py::object members = a.global("A2AStreamEventType");
    if (equals(type, members.attr("STATUS_UPDATE"_n))) {
        py::object content = get_or(event_data, "content", py::str(""));
        return py::bool_(truthy(content.attr("strip"_n)()));
    }
    return py::bool_(true);
}

}  // namespace

void bind_event_stream_names(const rt::ClassBuilder& c) {
    py::object g = c.globals();
    if (g.contains("StreamMode")) return;
    py::object metadata_helper = rt::import("vesk_agents.utils.metadata_helper");
    py::object token_usage_helper = rt::import("vesk_agents.utils.token_usage_helper");
    g["ToolMessage"] = rt::import_from("langchain_core.messages", "ToolMessage");
    g["StreamMode"] = rt::import_from("vesk_agents.agent.types", "StreamMode");
    g["DefaultStepMessages"] = metadata_helper.attr("DefaultStepMessages");
    g["FINAL_AGENT_THINKING_FINISHED_CONTENT"] = metadata_helper.attr("FINAL_AGENT_THINKING_FINISHED_CONTENT");
    g["MetadataFieldKeys"] = metadata_helper.attr("MetadataFieldKeys");
    g["Status"] = metadata_helper.attr("Status");
    g["STEP_USAGE_KEY"] = token_usage_helper.attr("STEP_USAGE_KEY");
    g["TOTAL_USAGE_KEY"] = token_usage_helper.attr("TOTAL_USAGE_KEY");
    g["USAGE_METADATA_KEY"] = token_usage_helper.attr("USAGE_METADATA_KEY");
    g["validate_references"] = rt::import_from("vesk_agents.utils.reference_helper", "validate_references");
    // What each stream's set-up started (by the id of its context-variable
    // token), so that its clean-up takes down only that.
    g["_THREAD_CONTEXT_OWNERSHIP"] = py::dict();
}

void define_event_filter(rt::ClassBuilder& c) {
    bind_event_stream_names(c);
    py::object g = c.globals();
    c.def("_should_yield_a2a_event", {Param("self"), Param("event_data").ann(g["A2AEvent"])},
          should_yield_a2a_event,
          "Tell whether the stream yields an event: every event but a status update with blank content.",
          rt::type(PyBool_Type));
}

}  // namespace vesk_agents::agent::base_langgraph_agent
