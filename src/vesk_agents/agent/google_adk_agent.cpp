// The agent on Google's Agent Development Kit. Its tools, sub-agents, remote
// A2A agents and MCP servers become a tree of ADK LlmAgents (the native
// agent), and each query runs as one ADK turn through a Runner over an
// in-memory session. The class's operation groups live in google_adk_agent/.
#include "google_adk_agent/groups.hpp"

namespace {

namespace groups = vesk_agents::agent::google_adk_agent;

// Names the operations read at call time, as the module's imports would bind
// them (and where tests patch them), in the order the module loads them.
void imports(rt::Scope& m) {
    m.set("asyncio", rt::import("asyncio"));
    m.set("time", rt::import("time"));
    m.set("uuid", rt::import("uuid"));
    m.from_import("collections.abc", {"Mapping"});
    m.from_import("contextlib", {"asynccontextmanager"});
    m.from_import("typing", {"Any", "AsyncGenerator", "Optional"});

    m.from_import("google.adk", {"Runner"});
    m.from_import("google.adk.agents", {"LlmAgent"});
    m.from_import("google.adk.agents.invocation_context",
                {"InvocationContext", "RunConfig", "new_invocation_context_id"});
    m.from_import("google.adk.events", {"Event"});
    m.from_import("google.adk.sessions.in_memory_session_service", {"InMemorySessionService"});
    m.from_import("google.adk.sessions.state", {"State"});
    m.from_import("google.adk.tools", {"FunctionTool"});
    m.set("GoogleADKBaseTool", rt::import_from("google.adk.tools.base_tool", "BaseTool"));
    m.from_import("google.adk.tools.langchain_tool", {"LangchainTool"});
    m.from_import("google.genai.types", {"Content", "GenerateContentConfig", "Part"});
    m.set("LangchainBaseTool", rt::import_from("langchain.tools", "BaseTool"));
    m.from_import("a2a.types", {"AgentCard"});
    m.from_import("pydantic", {"BaseModel", "Field"});
    m.from_import("vesk_agents.agent.base_agent", {"BaseAgent"});
    m.from_import("vesk_agents.mcp.client", {"GoogleADKMCPClient"});
    m.from_import("vesk_agents.utils.a2a_connector", {"A2AConnector"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
}

void body(rt::Scope& m) {
    imports(m);
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.module_name()));
    m.set("MODEL_TEMPERATURE", py::float_(0.2));
    // Stands in for the address of an authorisation request that names none;
    // example.com is reserved for documentation, so it reaches no service.
    m.set("DEFAULT_AUTH_URL", py::str("https://example.com/oauth/authorize"));
    groups::define_a2a_tool(m);

    rt::ClassBuilder c = m.cls(
        "GoogleADKAgent", py::make_tuple(m.get("BaseAgent")), py::dict(),
        "An agent that runs on Google's Agent Development Kit (ADK).\n\n"
        "Its tools, sub-agents, remote A2A agents and MCP servers become a tree of ADK LlmAgents, the\n"
        "native agent, and every query runs as one ADK turn through a Runner over an in-memory session.\n"
        "The model is an ADK model name; ADK's model client reads its key from GOOGLE_API_KEY.");
    c.annotate("adk_native_agent", m.get("LlmAgent"));
    groups::define_construction(c);     // __init__, _process_tool, _setup_tools, _load_agent
    groups::define_mcp_loading(c);      // _register_mcp_tools
    groups::define_run_environment(c);  // _create_invocation_context, _prepare_run_environment
    groups::define_single_runs(c);      // _arun, run, the event extractors, arun
    groups::define_text_stream(c);      // _process_adk_events, arun_stream
    groups::define_registration(c);     // register_a2a_agents, add_mcp_server
    groups::define_a2a_stream(c);       // arun_a2a_stream .. _extract_auth_url_from_event
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.agent.google_adk_agent", body);
