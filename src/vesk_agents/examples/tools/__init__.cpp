// The package of the example tools. Loading it loads the modules of the tools
// it gives short public names, in this order, and binds those names.
#include "runtime/runtime.hpp"

namespace {

struct Alias {
    const char* alias;
    const char* module;
    const char* name;
};

// The order in which the modules are loaded and the aliases bound.
constexpr Alias kAliases[] = {
    {"weather_tool_adk", "vesk_agents.examples.tools.adk_weather_tool", "get_weather"},
    {"weather_tool_langchain", "vesk_agents.examples.tools.langchain_weather_tool", "weather_tool"},
};

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Tools for the examples."));
    for (const Alias& a : kAliases) m.set(a.alias, rt::import_from(a.module, a.name));
    m.set_all({"weather_tool_langchain", "weather_tool_adk"});
}

}  // namespace

RT_PACKAGE("vesk_agents.examples.tools", body);
