// The graph agent, named LangChainAgent, answering one weather question with
// the synchronous `run` on a model given by its id (an invoker of the
// inference package). The main-program guard holds the whole program.
#include "program_support.hpp"

namespace {

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Minimal LangChain agent example demonstrating asynchronous run."));
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.examples.tools.langchain_weather_tool", {"weather_tool"});
    if (m.module_name() != "__main__") return;
    py::list tools;
    tools.append(m.get("weather_tool"));
    m.set("langchain_agent",
          m.get("LangChainAgent")(py::arg("name") = "LangChainWeatherAgent",
                                  py::arg("instruction") = "You are a helpful assistant that can get the weather in "
                                                           "a given city using the get_weather tool.",
                                  py::arg("model") = "openai/gpt-4o", py::arg("tools") = tools));
    m.set("response", m.get("langchain_agent").attr("run")(py::arg("query") = "What is the weather in Tokyo?"));
    examples::print(m.get("response")[py::str("output")]);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langchain_lm_invoker", body);
