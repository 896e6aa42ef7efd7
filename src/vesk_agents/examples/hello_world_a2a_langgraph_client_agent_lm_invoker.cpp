// A LangChainAgent on the model id "openai/gpt-4.1", without tools of its own,
// that registers the A2A weather agent on port 8001 as a tool, answers one
// weather question through it and prints the answer. Its steps are module
// statements run only when the module is the main program, so its names
// (`assistant_agent`, `client_a2a_config`, `agent_cards`, `response`) stay in
// the module after the run.
#include "a2a_client_program.hpp"

namespace {

void body(rt::Scope& m) {
    examples::client_imports(m, "LangChainAgent", false, {});
    if (m.module_name() != "__main__") return;

    m.set("assistant_agent", examples::langchain_assistant(m.get("LangChainAgent"), py::str("openai/gpt-4.1")));
    py::object assistant_agent = m.get("assistant_agent");
    m.set("client_a2a_config", examples::client_config(m.get("A2AClientConfig"), 8001));
    m.set("agent_cards", assistant_agent.attr("discover_agents")(m.get("client_a2a_config")));
    assistant_agent.attr("register_a2a_agents")(m.get("agent_cards"));
    m.set("response", assistant_agent.attr("run")(examples::kWeatherQuery));
    examples::print(m.get("response")[py::str("output")]);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_client_agent_lm_invoker", body);
