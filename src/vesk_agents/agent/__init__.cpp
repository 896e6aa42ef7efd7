// The package through which applications reach the agent classes.
#include "runtime/runtime.hpp"

namespace {

// Modules in the order the package loads them, each with the names it
// provides to the package.
struct Export {
    const char* module;
    std::vector<const char*> names;
};

void body(rt::Scope& m) {
    const Export exports[] = {
        {"vesk_agents.agent.base_agent", {"BaseAgent"}},
        {"vesk_agents.agent.base_langgraph_agent", {"BaseLangGraphAgent"}},
        {"vesk_agents.agent.google_adk_agent", {"GoogleADKAgent"}},
        {"vesk_agents.agent.interface", {"AgentInterface"}},
        {"vesk_agents.agent.langgraph_react_agent", {"LangChainAgent", "LangGraphAgent", "LangGraphReactAgent"}},
    };
    for (const Export& e : exports) {
        for (const char* name : e.names) m.set(name, rt::import_from(e.module, name));
    }
    // The export list's order, independent of the loading order.
    py::list all;
    for (const char* name : {"AgentInterface", "BaseAgent", "BaseLangGraphAgent", "LangGraphReactAgent", "GoogleADKAgent",
                             "LangGraphAgent", "LangChainAgent"})
        all.append(py::str(name));
    m.set("__all__", all);
}

}  // namespace

RT_PACKAGE("vesk_agents.agent", body);
