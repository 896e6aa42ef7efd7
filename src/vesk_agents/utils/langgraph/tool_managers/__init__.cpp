// The tool managers package: the A2A and delegation tool managers and their
// common base.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Tool managers for organizing LangGraph agent capabilities.\n\n"
                             "The tool managers convert different kinds of capability (A2A communication, agent "
                             "delegation)\ninto unified LangChain tools for LangGraph agents."));

    // The graph agent module and the delegation module import each other.
    // Entering that cycle from the graph agents' side lets each find what it
    // needs whichever module a program imports first: the delegation module
    // needs the agent classes while it loads, the graph agent module needs
    // only the finished managers.
    rt::import("vesk_agents.agent");

    const char* prefix = "vesk_agents.utils.langgraph.tool_managers.";
    struct Export {
        const char* module;
        const char* name;
    };
    for (const Export& e : {Export{"a2a_tool_manager", "A2AToolManager"},
                            Export{"base_tool_manager", "BaseLangGraphToolManager"},
                            Export{"delegation_tool_manager", "DelegationToolManager"}}) {
        m.set(e.name, rt::import_from((std::string(prefix) + e.module).c_str(), e.name));
    }
    py::list all;
    for (const char* name : {"BaseLangGraphToolManager", "A2AToolManager", "DelegationToolManager"}) {
        all.append(py::str(name));
    }
    m.set("__all__", all);
}

}  // namespace

RT_PACKAGE("vesk_agents.utils.langgraph.tool_managers", body);
