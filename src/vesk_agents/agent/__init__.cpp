// The package through which applications reach the agent classes. The ADK
// agent is loaded when first read, so a graph-agent application never
// imports Google's Agent Development Kit.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.from_import("vesk_agents.agent.base_agent", {"BaseAgent"});
    m.from_import("vesk_agents.agent.base_langgraph_agent", {"BaseLangGraphAgent"});
    m.lazy_from_import({{"vesk_agents.agent.google_adk_agent", {"GoogleADKAgent"}}});
    m.from_import("vesk_agents.agent.interface", {"AgentInterface"});
    m.from_import("vesk_agents.agent.langgraph_react_agent", {"LangChainAgent", "LangGraphAgent", "LangGraphReactAgent"});
    m.set_all({"AgentInterface", "BaseAgent", "BaseLangGraphAgent", "LangGraphReactAgent", "GoogleADKAgent",
               "LangGraphAgent", "LangChainAgent"});
}

}  // namespace

RT_PACKAGE("vesk_agents.agent", body);
