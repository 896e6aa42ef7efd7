// The LangGraph coordinator with its weather and math sub-agents on the model
// id "openai/gpt-4o", from which each agent builds its own model invoker.
// The environment (the model's key among it) may come from a .env file,
// whose values win.
#include "multi_agent_program.hpp"

namespace {

using rt::Args;

rt::Coro main_(Args a) {
    py::object coordinator =
        examples::build_coordinator(a, examples::kGraphMultiAgentTexts, py::str("openai/gpt-4o"));
    co_return co_await examples::ask_graph_coordinator(coordinator);
}

void body(rt::Scope& m) {
    m.set("asyncio", rt::import("asyncio"));
    m.set("dotenv", rt::import("dotenv"));
    m.from_import("dotenv", {"load_dotenv"});
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    examples::import_graph_tools(m);
    examples::load_env_overriding(m);
    examples::coordinator_entry(m, main_);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_multi_agent_langgraph_lm_invoker", body);
