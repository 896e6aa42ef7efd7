// The base class of every agent kind: configuration, model and credentials,
// name rules, the A2A application, MCP server records and the A2A client
// operations. The class's operation groups live in base_agent/.
#include "base_agent/groups.hpp"

namespace {

namespace groups = vesk_agents::agent::base_agent;

// Fills the module's namespace and then builds the agent base class in it. The imports, the
// executor table and the shared defaults come first, because the operation groups look names up in
// the module globals, some while the class is being defined (AgentCard and Starlette as
// annotations) and others at each call. The groups then add their methods to one class builder,
// which is finished last. A name that looks idle here may therefore be needed by a group.
void body(rt::Scope& m) {
    // Names the operations read at call time, as a module's imports would
    // bind them (and where tests patch them).
    m.from_import("pathlib", {"Path"});
    m.from_import("collections.abc", {"Mapping"});
    m.from_import("typing", {"Any"});
    m.set("httpx", rt::import("httpx"));
    m.from_import("a2a.types", {"AgentCard"});
    m.from_import("starlette.applications", {"Starlette"});
    m.from_import("langchain_core.language_models", {"BaseChatModel"});
    m.from_import("vesk_core.utils.retry", {"RetryConfig"});
    m.from_import("vesk_inference.builder", {"build_lm_invoker"});
    m.from_import("vesk_inference.lm_invoker.lm_invoker", {"BaseLMInvoker"});
    m.from_import("vesk_inference.schema", {"ModelId", "ModelProvider"});
    m.from_import("vesk_agents.a2a.server.langgraph_executor", {"LangGraphA2AExecutor"});
    m.from_import("vesk_agents.a2a.server.google_adk_executor", {"GoogleADKExecutor"});
    m.from_import("vesk_agents.agent.interface", {"AgentInterface"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig", "AgentConfig", "BaseAgentConfig", "CredentialType"});
    m.from_import("vesk_agents.credentials.manager", {"CredentialsManager"});
    m.from_import("vesk_agents.utils.name_preprocessor.name_preprocessor", {"NamePreprocessor"});
    // Stays a local, unlike the imports above: only the logger made from it enters the module.
    py::object LoggerManager = rt::import_from("vesk_agents.utils.logger_manager", "LoggerManager");

    m.set("logger", LoggerManager().attr("get_logger")(m.module_name()));

    // Keyed by class name as a string, so the agent classes themselves need not be imported here.
    // to_a2a looks up the exact name, so a new agent kind can be served only once it has an entry.
    py::dict executors;
    executors["LangGraphReactAgent"] = m.get("LangGraphA2AExecutor");
    executors["LangGraphAgent"] = m.get("LangGraphA2AExecutor");
    executors["LangChainAgent"] = m.get("LangGraphA2AExecutor");
    executors["GoogleADKAgent"] = m.get("GoogleADKExecutor");
    m.set("AGENT_EXECUTOR_MAPPING", executors);

    // One object shared by every agent that falls back to it.
    m.set("DEFAULT_RETRY_CONFIG", m.get("RetryConfig")(py::arg("max_retries") = 5, py::arg("timeout") = 240.0));

    py::set lm_fields;
    for (const char* field : {"lm_name", "lm_hyperparameters", "lm_provider", "lm_base_url", "lm_api_key",
                              "lm_credentials", "lm_retry_config"}) {
        lm_fields.add(py::str(field));
    }
    m.set("LM_EXCLUDE_FIELDS", lm_fields);

    py::dict custom_providers;
    custom_providers["openai-compatible/"] = m.get("ModelProvider").attr("OPENAI_COMPATIBLE");
    custom_providers["azure-openai/"] = m.get("ModelProvider").attr("AZURE_OPENAI");
    m.set("CUSTOM_PROVIDERS", custom_providers);

    m.set("OUTPUT_ANALYTICS_KEY", py::str("output_analytics"));

    // The only base is AgentInterface; the constructor added by define_construction hands the
    // name, instruction, description, invoker and configuration on through super.
    rt::ClassBuilder c = m.cls(
        "BaseAgent", py::make_tuple(m.get("AgentInterface")), py::dict(),
        "Base class for agents.\n\n"
        "Turns the constructor's configuration, model and tools into a uniform agent state, chooses the name\n"
        "rules of the model's provider, and offers what all agent kinds share: the LM invoker set-up, the A2A\n"
        "application, agent-card descriptions, MCP server records and messages to remote agents.");
    // The groups share this one builder, so they all have to run before finish.
    groups::define_construction(c);
    groups::define_model(c);
    groups::define_a2a_app(c);
    groups::define_remote(c);
    groups::define_card_and_mcp(c);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.agent.base_agent", body);
