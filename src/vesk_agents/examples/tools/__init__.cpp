// The package of the example tools. Loading it loads the modules of the tools
// it gives short public names, in this order, and binds those names. As with
// `from .time_tool import TimeTool as time_tool`, an alias that shares its
// module's name replaces the submodule as the package's attribute.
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
    {"langgraph_streaming_tool", "vesk_agents.examples.tools.langgraph_streaming_tool", "LangGraphStreamingTool"},
    {"google_serper_tool", "vesk_agents.examples.tools.serper_tool", "MockGoogleSerperTool"},
    {"time_tool", "vesk_agents.examples.tools.time_tool", "TimeTool"},
};

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Tools for the examples."));
    for (const Alias& a : kAliases) m.set(a.alias, rt::import_from(a.module, a.name));
    m.set_all({"weather_tool_langchain", "weather_tool_adk", "time_tool", "google_serper_tool", "langgraph_streaming_tool"});
}

}  // namespace

RT_PACKAGE("vesk_agents.examples.tools", body);
