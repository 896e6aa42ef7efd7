// A LangChainAgent with a time tool and a mock web-search tool, served over
// A2A on port 8001: the references the tools keep reach the client in the
// metadata of the task's final updates.
#include "a2a_server_program.hpp"

namespace {

// Builds a LangChainAgent on a streaming chat model with two reference tools and describes the
// server that offers it. body binds the tool, model and agent names in the module, and
// a2a_server_module receives kServer, which carries build_agent as a function pointer. The agent
// is therefore made when that pointer is called, from whatever the module's names hold then.
py::object build_agent(const rt::Args& a) {
    py::list tools;
    // Both tool names are called here and the results go into the list, whereas the weather
    // servers append weather_tool itself without a call.
    tools.append(a.global("time_tool")());
    tools.append(a.global("google_serper_tool")());
    return a.global("LangChainAgent")(
        py::arg("name") = a.global("SERVER_AGENT_NAME"),
        py::arg("instruction") =
            "You are a reference tool agent that provides time and mock google search information.\n"
            "        Always use the time_tool for looking up time data. Always use the google_serper_tool to search "
            "the web.\n"
            "        Format your responses clearly and professionally.",
        py::arg("model") = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("temperature") = 0,
                                                  py::arg("streaming") = true),
        py::arg("tools") = tools);
}

// Needs static storage duration, because body passes it as a reference template argument. The last
// tag list repeats the tags of the two skills, so a new tool calls for a skill, a tag and an entry
// in build_agent.
const examples::A2AServer kServer{
    "Example A2A server for a LangChainAgent with reference tools.\n\n"
    "Serves a LangChainAgent with a time tool and a mock Google search tool over A2A;\n"
    "their answers travel to the client as references. Start it with\n"
    "`python -m vesk_agents.examples.hello_world_a2a_langchain_reference_server`; it\n"
    "listens on localhost, port 8001 by default.",
    "Google Search Tool and Time Tool Server",
    8001,
    "Runs the LangChain Weather A2A server.",
    "A server that provides time and mock google search information",
    {{"time", "Time Lookup", "Provides current time information.", {"What's the time?", "Get time"}, {"time"}},
     {"google_serper",
      "Mock Google Search",
      "Provides mock google search information.",
      {"What is NeoAI?", "Get NeoAI"},
      {"google serper"}}},
    {"time", "google serper"},
    build_agent};

void body(rt::Scope& m) {
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.examples.tools", {"time_tool", "google_serper_tool"});
    examples::a2a_server_module<kServer>(m);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langchain_reference_server", body);
